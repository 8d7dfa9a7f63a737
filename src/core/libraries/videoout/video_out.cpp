/*
 * Carries out the game's video-out calls: it checks the arguments, finds the driver's port, and
 * then reads or changes port state itself or passes the request to the driver. A game opens the
 * port, fills a buffer attribute, registers buffers and submits flips. Progress comes back through
 * status records copied under the port's mutexes, through the buffer labels, or through events on
 * kernel queues. Some calls get the port from GetOpenPort, while others only compare the handle
 * with kPortHandle and do not look at is_open. RegisterVideoOutFunctions enters the game-facing
 * functions in the HLE symbol table.
 */
#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/hle_symbol.h"
#include "common/logging/log.h"
#include "core/platform.h"

namespace Libraries::VideoOut {

namespace {

// The param.sfo attribute bit that says the game supports high dynamic range.
constexpr u32 kPsfAttributeHdr = 0x20000000;
// Set in the result of QueryHdrCapability when both the presenter and the game support HDR.
constexpr u64 kHdrCapabilityBit = 0x80;
constexpr u8 kOutputModeHdr = 12;
// Equals the 0xFF fill byte of InitOutputModeRecord, so a record whose mode byte was left
// untouched selects this mode.
constexpr u8 kOutputModeAny = 255;
// Both gamma bounds are inclusive; StoreOutputGamma rejects values outside them.
constexpr f32 kMinGamma = 0.1f;
constexpr f32 kMaxGamma = 2.0f;

// Gives the callers a reference, so they need no null check; calling before the driver exists
// trips the assertion.
VideoOutDriver& Driver() {
    VideoOutDriver* driver = GetVideoOutDriver();
    ASSERT_MSG(driver != nullptr, "Video out used before the GPU layer started");
    return *driver;
}

// The attributes come from the loaded game's ElfInfo, which has to be initialized before the first
// HDR query or request.
u32 PsfAttributes() {
    const auto& info = Common::ElfInfo::Instance();
    ASSERT(info.initialized);
    return info.psf_attributes;
}

// Shared by the flip and vblank variants, which differ only in ident. Two registrations are made:
// the event goes on the kernel queue, and the queue's handle goes on the port's list that the
// present thread walks.
s32 AddVideoOutEvent(s64 queue_handle, s32 handle, void* user_data, u64 ident) {
    LOG_INFO(Lib_VideoOut, "handle = {}", handle);
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    auto queue = Kernel::FindEqueue(static_cast<int>(queue_handle));
    if (!queue) {
        return kErrorInvalidEventQueue;
    }
    VideoOutPort& port = Driver().Port();
    Kernel::EqueueEvent event{};
    event.event.ident = ident;
    event.event.filter = Kernel::EventFilter::VideoOut;
    event.event.flags = Kernel::kEventFlagAdd;
    event.event.udata = reinterpret_cast<u64>(user_data);
    event.owner = &port;
    // The queue gets its event before its handle appears in the port's list, so the present thread
    // cannot find a listed queue that still lacks the event.
    Kernel::AddEqueueEvent(*queue, std::move(event));
    // Taken only after AddEqueueEvent has returned, which keeps events_mutex from being held while
    // the queue does its own locking.
    std::scoped_lock lock{port.events_mutex};
    (ident == kFlipEventIdent ? port.flip_events : port.vblank_events).push_back(queue_handle);
    return 0;
}

// Undoes AddVideoOutEvent in two steps, first on the kernel queue and then in the port's list. It
// returns 0 even when the handle was not in the list.
s32 RemoveVideoOutEvent(s64 queue_handle, s32 handle, u64 ident) {
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    auto queue = Kernel::FindEqueue(static_cast<int>(queue_handle));
    if (!queue) {
        return kErrorInvalidEventQueue;
    }
    Kernel::RemoveEqueueEvent(*queue, ident, Kernel::EventFilter::VideoOut);
    VideoOutPort& port = Driver().Port();
    std::scoped_lock lock{port.events_mutex};
    auto& list = ident == kFlipEventIdent ? port.flip_events : port.vblank_events;
    // Erases the first match only. The list may hold duplicates, so a queue added twice still has
    // one entry after one removal.
    if (const auto it = std::find(list.begin(), list.end(), queue_handle); it != list.end()) {
        list.erase(it);
    }
    return 0;
}

} // namespace

// Returns the handle, 1, on success and a negative error code otherwise. A bus type other than 0
// trips the assertion, while a bad index or a port that is already open is reported to the game.
s32 sceVideoOutOpen(s32 /*user_id*/, s32 bus_type, s32 index, const void* /*param*/) {
    LOG_INFO(Lib_VideoOut, "called");
    ASSERT(bus_type == 0);
    if (index != 0) {
        LOG_ERROR(Lib_VideoOut, "Index != 0");
        return kErrorInvalidValue;
    }
    VideoOutDriver& driver = Driver();
    if (driver.Port().is_open) {
        LOG_ERROR(Lib_VideoOut, "All available handles are open");
        return kErrorResourceBusy;
    }
    driver.OpenPort();
    return kPortHandle;
}

s32 sceVideoOutClose(s32 /*handle*/) {
    Driver().ClosePort();
    return 0;
}

// Only fills the caller's record; it touches no port and checks none of the values. The last three
// fields are set to zero.
s32 sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format, u32 tiling_mode,
                                  u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel) {
    LOG_INFO(Lib_VideoOut,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             PixelFormatName(pixel_format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    *attribute = BufferAttribute{pixel_format, tiling_mode, aspect_ratio, width, height,
                                 pitch_in_pixel, 0, 0, 0};
    return 0;
}

// Null pointers are reported before a bad handle. The result is the driver's own, passed on
// unchanged.
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses,
                               s32 buffer_num, const BufferAttribute* attribute) {
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Addresses are null");
        return kErrorInvalidAddress;
    }
    VideoOutDriver& driver = Driver();
    VideoOutPort* port = driver.GetOpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return kErrorInvalidHandle;
    }
    // The game's pointer array is reread in place as guest addresses, which relies on VAddr having
    // the size of a pointer.
    return driver.RegisterBuffers(*port, start_index, reinterpret_cast<const VAddr*>(addresses),
                                  buffer_num, attribute);
}

s32 UnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutDriver& driver = Driver();
    VideoOutPort* port = driver.GetOpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    return driver.UnregisterBuffers(*port, attribute_index);
}

s32 ModifyBufferAttribute(s32 handle, s32 attribute_index, const BufferAttribute* attribute) {
    VideoOutDriver& driver = Driver();
    VideoOutPort* port = driver.GetOpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    return driver.ChangeBufferAttribute(*port, attribute_index, attribute);
}

// The handle is checked before the pointer, so a call with both wrong gets the invalid-handle
// error.
s32 sceVideoOutGetResolutionStatus(s32 handle, ResolutionStatus* status) {
    LOG_INFO(Lib_VideoOut, "called");
    VideoOutPort* port = Driver().GetOpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (status == nullptr) {
        return kErrorInvalidAddress;
    }
    *status = port->resolution;
    return 0;
}

s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_address) {
    if (label_address == nullptr) {
        return kErrorInvalidAddress;
    }
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    *label_address = Driver().Port().LabelAddress();
    // Errors are negative, so a caller has to test for a negative result, not for a nonzero one.
    return static_cast<s32>(kMaxDisplayBuffers);
}

// Prepares a record for ConfigureOutputMode. With size 16, bytes 0 to 3 hold the size and bytes 4
// to 15 are 0xFF, so the mode byte at offset 6 reads 255, which is kOutputModeAny.
void* InitOutputModeRecord(void* record, u32 size) {
    // Only `size` bytes are the caller's, also when that is less than the size word itself.
    auto* bytes = static_cast<u8*>(record);
    std::memset(bytes, 0xFF, size);
    // Has to follow the fill, which would otherwise overwrite the size. The copy is cut to the
    // record's length: a 2-byte record receives only the first two bytes of the size word.
    std::memcpy(bytes, &size, std::min<u32>(size, sizeof(size)));
    return record;
}

// Reads a single byte of the record, at offset 6, and turns it into the port's hdr_requested flag.
// The record must therefore be at least 7 bytes long.
s32 ConfigureOutputMode(s32 handle, u32 reserved, const void* record) {
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    if (reserved != 0) {
        return kErrorInvalidValue;
    }
    VideoOutPort& port = Driver().Port();
    switch (static_cast<const u8*>(record)[6]) {
    case kOutputModeHdr:
        // For a game without the HDR attribute the request still succeeds, but hdr_requested keeps
        // its earlier value.
        if ((PsfAttributes() & kPsfAttributeHdr) != 0) {
            port.hdr_requested = true;
        }
        return 0;
    case kOutputModeAny:
        port.hdr_requested = false;
        return 0;
    default:
        return kErrorInvalidValue;
    }
}

// Takes no account of its first argument. The result is cleared first, so the game reads 0 when
// there is no presenter, when the presenter lacks HDR, or when the game does not declare it.
s32 QueryHdrCapability(s32 /*ignored*/, u64* capability) {
    *capability = 0;
    FramePresenter* presenter = Driver().Hosts().presenter;
    if (presenter != nullptr && presenter->SupportsHdr() &&
        (PsfAttributes() & kPsfAttributeHdr) != 0) {
        *capability |= kHdrCapabilityBit;
    }
    return 0;
}

// Writes to the caller's settings only; the picture changes when those settings are handed to
// ApplyOutputColorSettings.
s32 StoreOutputGamma(f32* settings, f32 gamma) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too.
    if (!(gamma >= kMinGamma && gamma <= kMaxGamma)) {
        return kErrorInvalidValue;
    }
    settings[0] = gamma;
    return 0;
}

s32 ApplyOutputColorSettings(s32 handle, const f32* settings) {
    if (settings == nullptr) {
        return kErrorInvalidAddress;
    }
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    Driver().Hosts().presenter->SetGamma(settings[0]);
    return 0;
}

s32 sceVideoOutSetWindowModeMargins(s32 /*handle*/, s32 top, s32 bottom) {
    LOG_ERROR(Lib_VideoOut, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

// Queues a flip requested by the CPU. Returning 0 means that the driver accepted it, not that the
// buffer is on screen yet.
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, u32 flip_mode, s64 flip_arg) {
    if (handle != kPortHandle) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return kErrorInvalidHandle;
    }
    // Other modes are only logged. The mode is not passed to the driver, so the flip proceeds in
    // the same way.
    if (flip_mode != 1) {
        LOG_WARNING(Lib_VideoOut, "flipmode = {}", flip_mode);
    }
    // Accepts -1 to 15. The value -1 asks for a blank flip, which has no buffer, so the slot check
    // below is skipped for it.
    if (buffer_index < -1 || buffer_index >= static_cast<s32>(kMaxDisplayBuffers)) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", buffer_index);
        return kErrorInvalidIndex;
    }
    VideoOutDriver& driver = Driver();
    VideoOutPort& port = driver.Port();
    if (buffer_index != -1) {
        s32 group_index = 0;
        {
            // Held just long enough to read the slot. It is released before the driver is called,
            // because the port's mutexes must not be nested.
            std::scoped_lock lock{port.port_mutex};
            group_index = port.buffer_slots[static_cast<u32>(buffer_index)].group_index;
        }
        if (group_index < 0) {
            LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", buffer_index);
            return kErrorInvalidIndex;
        }
    }
    LOG_DEBUG(Lib_VideoOut, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index,
              flip_mode, flip_arg);
    // The last argument is false for a flip submitted by the CPU; the end-of-pipe path passes
    // true.
    if (!driver.SubmitFlip(&port, buffer_index, flip_arg, false)) {
        LOG_ERROR(Lib_VideoOut, "Flip queue is full");
        return kErrorFlipQueueFull;
    }
    return 0;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (status == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Flip status is null");
        return kErrorInvalidAddress;
    }
    if (handle != kPortHandle) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return kErrorInvalidHandle;
    }
    VideoOutPort& port = Driver().Port();
    {
        // Copies the whole record under the lock, so its fields belong to the same moment. The
        // logging below uses the caller's copy and needs no lock.
        std::scoped_lock lock{port.port_mutex};
        *status = port.flip_status;
    }
    LOG_TRACE(Lib_VideoOut,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = "
              "{}, flipPendingNum = {}, currentBuffer = {}",
              status->count, status->process_time, status->tsc, status->submit_tsc,
              status->flip_arg, status->gc_queue_num, status->flip_pending_num,
              status->current_buffer);
    return 0;
}

s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(Lib_VideoOut, "called");
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    VideoOutPort& port = Driver().Port();
    std::scoped_lock lock{port.port_mutex};
    // This is a count, not a flag: 0 means nothing is waiting, 2 means two flips are, and a
    // negative value is an error.
    return port.flip_status.flip_pending_num;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(Lib_VideoOut, "called");
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    // The present thread flips on vblanks whose count is a multiple of rate + 1.
    if (rate < 0) {
        // With rate 0 every vblank qualifies and with rate 1 every second one does, but -1 would
        // make the divisor rate + 1 zero.
        return kErrorInvalidValue;
    }
    // Relaxed order is enough because the rate is a single value that publishes no other data.
    Driver().Port().flip_rate.store(rate, std::memory_order_relaxed);
    return 0;
}

s32 sceVideoOutGetVblankStatus(s32 handle, VblankStatus* status) {
    if (status == nullptr) {
        return kErrorInvalidAddress;
    }
    if (handle != kPortHandle) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return kErrorInvalidHandle;
    }
    VideoOutPort& port = Driver().Port();
    // The vblank record is guarded by label_mutex, unlike the flip record, which is under
    // port_mutex.
    std::scoped_lock lock{port.label_mutex};
    *status = port.vblank_status;
    return 0;
}

// Blocks the calling thread until the vblank count changes from the value seen on entry. A vblank
// that was counted before the call does not end the wait.
s32 WaitForNextVblank(s32 handle) {
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    VideoOutPort& port = Driver().Port();
    std::unique_lock lock{port.label_mutex};
    const u64 seen = port.vblank_status.count;
    // The wait releases label_mutex while sleeping, so the count can advance. The predicate sends
    // the thread back to sleep after a spurious wakeup.
    port.vblank_condition.wait(lock, [&] { return port.vblank_status.count != seen; });
    return 0;
}

s32 sceVideoOutAddFlipEvent(s64 queue, s32 handle, void* user_data) {
    return AddVideoOutEvent(queue, handle, user_data, kFlipEventIdent);
}

s32 sceVideoOutAddVblankEvent(s64 queue, s32 handle, void* user_data) {
    return AddVideoOutEvent(queue, handle, user_data, kVblankEventIdent);
}

s32 RemoveFlipEvent(s64 queue, s32 handle) {
    return RemoveVideoOutEvent(queue, handle, kFlipEventIdent);
}

s32 RemoveVblankEvent(s64 queue, s32 handle) {
    return RemoveVideoOutEvent(queue, handle, kVblankEventIdent);
}

// Translates the low 16 bits of an event's ident into the number the game expects. An ident of 6,
// the flip event, gives 0 and 7, the vblank event, gives 1; an ident not in the table is an error.
s32 MapVideoOutEventIdent(const Kernel::GuestEvent* event) {
    if (event == nullptr) {
        return kErrorInvalidAddress;
    }
    if (event->filter != Kernel::EventFilter::VideoOut) {
        return kErrorInvalidEvent;
    }
    switch (event->ident & 0xFFFF) {
    case 6:
        return 0;
    case 7:
        return 1;
    case 81:
        return 8;
    case 88:
        return 12;
    case 89:
        return 2;
    case 99:
        return 1;
    default:
        return kErrorInvalidEvent;
    }
}

// Drops the low 16 bits of the event's data and returns the rest, so data of 0x50003 yields 5. The
// shift is unsigned, which leaves the top 16 bits of the result zero.
s32 GetVideoOutEventPayload(const Kernel::GuestEvent* event, u64* out) {
    if (event == nullptr || out == nullptr) {
        return kErrorInvalidAddress;
    }
    if (event->filter != Kernel::EventFilter::VideoOut) {
        return kErrorInvalidEvent;
    }
    *out = static_cast<u64>(event->data) >> 16;
    return 0;
}

// Applies the same pointer and filter checks as the two functions above, without looking at the
// ident or the data.
s32 CheckVideoOutEvent(const Kernel::GuestEvent* event) {
    if (event == nullptr) {
        return kErrorInvalidAddress;
    }
    if (event->filter != Kernel::EventFilter::VideoOut) {
        return kErrorInvalidEvent;
    }
    return 0;
}

// Returning 0 means only that the handler is registered; the flip enters the driver's queue later,
// when the interrupt arrives.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 /*flip_mode*/, s64 flip_arg,
                             void** /*unused*/) {
    if (handle != kPortHandle) {
        return kErrorInvalidHandle;
    }
    VideoOutPort* port = &Driver().Port();
    const s32 index = static_cast<s32>(buffer_index);
    // The handler outlives this call, so it captures the index and argument by value. The port
    // pointer stays valid because the port lives inside the driver until the process ends.
    Platform::IrqController::Instance().RegisterOnce(
        Platform::InterruptId::GfxFlip, [port, index, flip_arg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            // The buffer's label must already be 1 when the interrupt arrives. Any other value
            // means that the flip and the label write came in the wrong order.
            ASSERT_MSG(port->LoadLabel(static_cast<u32>(index)) == 1, "Out of order flip IRQ");
            const bool queued = Driver().SubmitFlip(port, index, flip_arg, true);
            // There is no game call left to return an error to at this point, so a refused flip is
            // fatal instead of giving kErrorFlipQueueFull.
            ASSERT_MSG(queued, "EOP flip submission failed");
        });
    return 0;
}

namespace {

// Accepts a function of any signature and erases its type, so the compiler cannot check that a
// signature matches what the game calls.
template <typename Function>
void Add(const char* nid, Function* function) {
    AddHleSymbol(nid, "libSceVideoOut", "libSceVideoOut", reinterpret_cast<void*>(function));
}

} // namespace

// Some functions appear twice under different identifiers, for example sceVideoOutGetVblankStatus,
// so a change to one of them affects both entries. Keep the order of the calls, since the table is
// built in the resolver's order.
void RegisterVideoOutFunctions() {
    Add("SbU3dwp80lQ", sceVideoOutGetFlipStatus);
    Add("U46NwOiJpys", sceVideoOutSubmitFlip);
    Add("w3BY+tAEiQY", sceVideoOutRegisterBuffers);
    Add("HXzjK9yI30k", sceVideoOutAddFlipEvent);
    Add("Xru92wHJRmg", sceVideoOutAddVblankEvent);
    Add("CBiu4mCE1DA", sceVideoOutSetFlipRate);
    Add("i6-sR91Wt-4", sceVideoOutSetBufferAttribute);
    Add("6kPnj51T62Y", sceVideoOutGetResolutionStatus);
    Add("8XGijEoThE0", sceVideoOutGetResolutionStatus);
    Add("Ek+VR4lcJQI", sceVideoOutAddVblankEvent);
    Add("Up36PTk687E", sceVideoOutOpen);
    Add("zgXifHT9ErY", sceVideoOutIsFlipPending);
    Add("N5KDtkIjjJ4", UnregisterBuffers);
    Add("OcQybQejHEY", sceVideoOutGetBufferLabelAddress);
    Add("uquVH4-Du78", sceVideoOutClose);
    Add("1FZBKy8HeNU", sceVideoOutGetVblankStatus);
    Add("d1AjT2uZJn0", sceVideoOutGetVblankStatus);
    Add("kGVLc3htQE8", QueryHdrCapability);
    Add("j6RaAUlaLv0", WaitForNextVblank);
    Add("U2JJtSqNKZI", MapVideoOutEventIdent);
    Add("rWUTcKdkUzQ", GetVideoOutEventPayload);
    Add("Mt4QHHkxkOc", CheckVideoOutEvent);
    Add("DYhhWbJSeRg", StoreOutputGamma);
    Add("pv9CI5VC+R0", ApplyOutputColorSettings);
    Add("-Ozn0F1AFRg", RemoveFlipEvent);
    Add("oNOQn3knW6s", RemoveVblankEvent);
    Add("pjkDsgxli6c", InitOutputModeRecord);
    Add("N1bEoJ4SRw4", ConfigureOutputMode);
    Add("MTxxrOCeSig", sceVideoOutSetWindowModeMargins);
    Add("IOdgHlCGU-k", ModifyBufferAttribute);
}

} // namespace Libraries::VideoOut
