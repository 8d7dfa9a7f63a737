#!/usr/bin/env python3
"""Cases for the real-time clock tests, computed with Python's datetime and email.utils.

Usage: rtc_oracle.py SEED COUNT. Prints tab-separated lines, one case each:
  T  tick year month day hour minute second microsecond weekday(0=Sunday)
  F3 tick minutes_east text           (RFC 3339 with hundredths of a second)
  F2 tick text                        (RFC 2822 in the local zone of the TZ variable)
  P3 text tick-or-ERR                 (RFC 3339 parse)
  P2 text tick                        (RFC 2822 / ctime parse)
"""
import datetime
import email.utils
import random
import sys

UTC = datetime.timezone.utc
BASE = datetime.datetime(1, 1, 1, tzinfo=UTC)
ONE_US = datetime.timedelta(microseconds=1)
MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]


def tick_of(dt):
    return (dt - BASE) // ONE_US


def dt_of(tick):
    return BASE + datetime.timedelta(microseconds=tick)


def random_tick(rng, first_year, last_year):
    # Half the cases near the present, where zone rules change most.
    if rng.random() < 0.5:
        first_year, last_year = max(first_year, 1900), min(last_year, 2100)
    lo = tick_of(datetime.datetime(first_year, 1, 1, tzinfo=UTC))
    hi = tick_of(datetime.datetime(last_year, 12, 31, 23, 59, 59, 999999, tzinfo=UTC))
    return rng.randint(lo, hi)


def main():
    rng = random.Random(int(sys.argv[1]))
    count = int(sys.argv[2])
    out = []
    for _ in range(count):
        # Ticks and broken-down records over the whole calendar.
        tick = random_tick(rng, 1, 9999)
        d = dt_of(tick)
        out.append("T\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d" % (
            tick, d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond,
            d.isoweekday() % 7))

        # RFC 3339 text of a tick seen from a zone.
        tick = random_tick(rng, 2, 9998)
        minutes = 0 if rng.random() < 0.2 else rng.randint(-1439, 1439)
        zone = datetime.timezone(datetime.timedelta(minutes=minutes))
        iso = dt_of(tick).astimezone(zone).isoformat(timespec="microseconds")
        text = iso[:22] + ("Z" if minutes == 0 else iso[-6:])
        out.append("F3\t%d\t%d\t%s" % (tick, minutes, text))

        # RFC 2822 text in the local zone.
        tick = random_tick(rng, 2, 9998)
        out.append("F2\t%d\t%s" % (tick, email.utils.format_datetime(dt_of(tick).astimezone())))

        # RFC 3339 parsing: Python reads the canonical spelling, ours gets a variant of it.
        tick = random_tick(rng, 1, 9999)
        d = dt_of(tick).replace(tzinfo=None)
        digits = rng.randint(0, 9)
        fraction = ("." + ("%06d" % d.microsecond) + "".join(
            rng.choice("0123456789") for _ in range(3)))[:digits + 1] if digits else ""
        minutes = 0 if rng.random() < 0.2 else rng.randint(-1439, 1439)
        if minutes == 0:
            zone_text = "Z"
        else:
            zone_text = "%s%02d%s%02d" % ("-" if minutes < 0 else "+", abs(minutes) // 60,
                                           rng.choice([":", ""]), abs(minutes) % 60)
        sep = rng.choice("T ")
        text = "%04d-%02d-%02d%s%02d:%02d:%02d%s%s" % (
            d.year, d.month, d.day, sep, d.hour, d.minute, d.second, fraction, zone_text)
        try:
            expected = str(tick_of(datetime.datetime.fromisoformat(text)))
        except OverflowError:
            expected = "ERR"
        if rng.random() < 0.3:
            text = text.replace("T", "t").replace("Z", "z")
        out.append("P3\t%s\t%s" % (text, expected))

        # RFC 2822 and ctime parsing (four-digit years: email.utils reads short years as 19xx).
        tick = random_tick(rng, 1000, 9998)
        minutes = rng.randint(-1439, 1439)
        dt = dt_of(tick).astimezone(datetime.timezone(datetime.timedelta(minutes=minutes)))
        form = rng.randrange(4)
        if form == 0:
            text = email.utils.format_datetime(dt)
        elif form == 1:
            text = "%s, %d %s %04d %02d:%02d:%02d %s" % (
                DAYS[dt.weekday()], dt.day, MONTHS[dt.month - 1], dt.year, dt.hour, dt.minute,
                dt.second, dt.strftime("%z"))
        elif form == 2:
            text = email.utils.format_datetime(dt.astimezone(UTC), usegmt=True)
        else:
            text = dt.replace(tzinfo=None).ctime()
        parsed = email.utils.parsedate_to_datetime(text)
        if parsed.tzinfo is None:
            parsed = parsed.replace(tzinfo=UTC)
        out.append("P2\t%s\t%d" % (text, tick_of(parsed)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
