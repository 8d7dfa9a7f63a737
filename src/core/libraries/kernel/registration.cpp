/*
 * Fills the HLE symbol table with host function addresses, so that the game's imports can be bound
 * to them. The timer service is started first, then the event-queue entries are added one by one,
 * and last the media player's entries are copied from the table that library keeps itself.
 */
#include "core/libraries/kernel/registration.h"

#include "common/hle_symbol.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/kernel/kernel_service.h"

namespace Kernel {

namespace {

template <typename Function>
void* Address(Function* function) {
    // A function pointer does not convert to void* implicitly; POSIX platforms support this
    // explicit cast.
    return reinterpret_cast<void*>(function);
}

} // namespace

void RegisterEventQueueAndAvPlayer() {
    // Comes before the first record, so no timer function is in the table without a thread to
    // complete its waits.
    StartKernelService();

    // The two POSIX entries differ from those below in the library name only; the module is
    // libkernel for both groups.
    AddHleSymbol("nh2IFMgKTv8", "libScePosix", "libkernel", Address(posix_kqueue));
    AddHleSymbol("RW-GEfpnsqg", "libScePosix", "libkernel", Address(posix_kevent));

    AddHleSymbol("D0OdFMjp46I", "libkernel", "libkernel", Address(sceKernelCreateEqueue));
    AddHleSymbol("jpFjmgAC5AE", "libkernel", "libkernel", Address(sceKernelDeleteEqueue));
    AddHleSymbol("fzyMKs9kim0", "libkernel", "libkernel", Address(sceKernelWaitEqueue));
    AddHleSymbol("vz+pg2zdopI", "libkernel", "libkernel", Address(sceKernelGetEventUserData));
    AddHleSymbol("4R6-OvI2cEA", "libkernel", "libkernel", Address(EqueueAddUserEvent));
    AddHleSymbol("WDszmSbWuDk", "libkernel", "libkernel", Address(EqueueAddClearingUserEvent));
    AddHleSymbol("R74tt43xP6k", "libkernel", "libkernel", Address(EqueueAddHrTimerEvent));
    AddHleSymbol("J+LF6LwObXU", "libkernel", "libkernel", Address(EqueueDeleteHrTimerEvent));
    AddHleSymbol("57ZK+ODEXWY", "libkernel", "libkernel", Address(EqueueAddTimerEvent));
    AddHleSymbol("YWQFUyXIVdU", "libkernel", "libkernel", Address(EqueueDeleteTimerEvent));
    AddHleSymbol("F6e0kwo4cnk", "libkernel", "libkernel", Address(EqueueTriggerUserEvent));
    AddHleSymbol("LJDwdSNTnDg", "libkernel", "libkernel", Address(EqueueDeleteUserEvent));
    AddHleSymbol("mJ7aghmgvfc", "libkernel", "libkernel", Address(EqueueGetEventIdent));
    AddHleSymbol("23CPPI1tyBY", "libkernel", "libkernel", Address(EqueueGetEventFilter));
    AddHleSymbol("kwGyyjohI50", "libkernel", "libkernel", Address(EqueueGetEventData));

    for (const Libraries::AvPlayer::AvPlayerFunction& entry :
         Libraries::AvPlayer::AvPlayerFunctions()) {
        AddHleSymbol(entry.nid, "libSceAvPlayer", "libSceAvPlayer", entry.function);
    }
}

} // namespace Kernel
