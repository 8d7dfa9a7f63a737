/*
 * Binds the names a game imports to the addresses of the host functions that serve them. Two kinds
 * of row are used: FixedImport rows are keyed by an encoded identifier, a '#' and a library name,
 * while NativeExport rows are keyed by the plain or mangled console name. The tables are constant
 * and hold addresses without calling anything; spans over the by-name ones are collected in
 * ByName, and GetHostFunctionTables hands the whole set out as one object. Adding a function means
 * adding a row to the fitting table, and a new by-name table must also be listed in ByName or
 * given a field of its own.
 */
#include "runtime/host_functions.h"

#include <cstring>

#include <sched.h>

#include "runtime/guest_crt.h"
#include "runtime/guest_exit.h"
#include "runtime/libraries/ajm/ajm.h"
#include "runtime/libraries/app_content/app_content.h"
#include "runtime/libraries/audio_out/audio_out.h"
#include "runtime/libraries/common_dialog/common_dialog.h"
#include "runtime/libraries/common_dialog/ime_dialog.h"
#include "runtime/libraries/files/file_functions.h"
#include "runtime/libraries/kernel/cond.h"
#include "runtime/libraries/kernel/event_flag.h"
#include "runtime/libraries/kernel/memory.h"
#include "runtime/libraries/kernel/misc.h"
#include "runtime/libraries/kernel/mutex.h"
#include "runtime/libraries/kernel/rwlock.h"
#include "runtime/libraries/kernel/semaphore.h"
#include "runtime/libraries/kernel/signals.h"
#include "runtime/libraries/kernel/sysctl.h"
#include "runtime/libraries/kernel/thread.h"
#include "runtime/libraries/kernel/thread_key.h"
#include "runtime/libraries/kernel/time.h"
#include "runtime/libraries/online/http.h"
#include "runtime/libraries/online/net.h"
#include "runtime/libraries/online/np.h"
#include "runtime/libraries/online/offline_stubs.h"
#include "runtime/libraries/online/small_libraries.h"
#include "runtime/libraries/pad/pad.h"
#include "runtime/libraries/playgo/playgo.h"
#include "runtime/libraries/rtc/rtc.h"
#include "runtime/libraries/save_data/save_data.h"
#include "runtime/libraries/save_data_dialog/save_data_dialog.h"
#include "runtime/libraries/services/system_service.h"
#include "runtime/libraries/services/user_service.h"
#include "runtime/libraries/videodec/videodec.h"
#include "runtime/module_tls.h"

// The JSON library's member functions are bound under their mangled console names, which are
// also their host symbol names; these declarations reach them by symbol.
extern "C" {
// These declarations serve to take addresses: the asm label replaces the symbol name, while void()
// says nothing about the real parameters, so a direct call would pass no arguments. A label that
// nothing defines fails at link time once its address is used. By the Itanium C++ naming rules
// this one reads Initializer::initialize(const InitParameter*) in sce::Json, with each name
// preceded by its length, as in 11Initializer.
void JsonExport00() __asm__("_ZN3sce4Json11Initializer10initializeEPKNS0_13InitParameterE");
// C1 marks the complete-object constructor and the final v an empty parameter list; it runs when
// an Initializer is created as an object of its own.
void JsonExport01() __asm__("_ZN3sce4Json11InitializerC1Ev");
// C2 marks the base-object constructor, used when an Initializer is the base part of a derived
// object. Calling code picks C1 or C2 by use, so both symbols need a declaration.
void JsonExport02() __asm__("_ZN3sce4Json11InitializerC2Ev");
// D1 is the complete-object destructor, the counterpart of C1.
void JsonExport03() __asm__("_ZN3sce4Json11InitializerD1Ev");
// D2 destroys the base part of a derived object. The deleting form, spelt D0, is not declared for
// any class in this list.
void JsonExport04() __asm__("_ZN3sce4Json11InitializerD2Ev");
// Complete-object constructor of MemAllocator without parameters; as with any constructor, the
// object's address still arrives as a hidden first argument.
void JsonExport05() __asm__("_ZN3sce4Json12MemAllocatorC1Ev");
// Base-object form, which a class derived from MemAllocator calls from its own constructor.
void JsonExport06() __asm__("_ZN3sce4Json12MemAllocatorC2Ev");
// Complete-object destructor of MemAllocator, for an object that is not part of a derived one.
void JsonExport07() __asm__("_ZN3sce4Json12MemAllocatorD1Ev");
// Base-object form, reached from the destructor of a class derived from MemAllocator.
void JsonExport08() __asm__("_ZN3sce4Json12MemAllocatorD2Ev");
// Array::push_back(const Value&): RK is a reference to const, and S0_ repeats the sce::Json prefix
// already spelt out.
void JsonExport09() __asm__("_ZN3sce4Json5Array9push_backERKNS0_5ValueE");
// Array's constructor without parameters, complete-object form; the other Array constructor symbol
// below differs in the C2 marker alone.
void JsonExport10() __asm__("_ZN3sce4Json5ArrayC1Ev");
// Base-object form of the same Array constructor.
void JsonExport11() __asm__("_ZN3sce4Json5ArrayC2Ev");
// Complete-object destructor of Array, run for instance when a local Array goes out of scope.
void JsonExport12() __asm__("_ZN3sce4Json5ArrayD1Ev");
// Base-object form of Array's destructor.
void JsonExport13() __asm__("_ZN3sce4Json5ArrayD2Ev");
// Value::referArray(), not a const member: the name lacks the K after _ZN that getArray carries
// further down, so the two are separate symbols.
void JsonExport14() __asm__("_ZN3sce4Json5Value10referArrayEv");
// Value::referObject(), likewise non-const and separate from the const getObject.
void JsonExport15() __asm__("_ZN3sce4Json5Value11referObjectEv");
// Value::set(ValueType). The mangled text names the parameter type but not its underlying integer
// type, so the definition must use the width the game passes.
void JsonExport16() __asm__("_ZN3sce4Json5Value3setENS0_9ValueTypeE");
// Value::serialize(String&): the lone R means a reference to non-const, so the callee can write to
// the caller's String.
void JsonExport17() __asm__("_ZN3sce4Json5Value9serializeERNS0_6StringE");
// Value(const char*), complete-object form; PKc is a pointer to const char.
void JsonExport18() __asm__("_ZN3sce4Json5ValueC1EPKc");
// Value(const Object&), complete-object form; the Object arrives by address.
void JsonExport19() __asm__("_ZN3sce4Json5ValueC1ERKNS0_6ObjectE");
// Value(bool), complete-object form; the b is what tells it from the d and l constructors that
// follow.
void JsonExport20() __asm__("_ZN3sce4Json5ValueC1Eb");
// Value(double), complete-object form; its argument travels in a floating-point register under the
// x86-64 System V convention, unlike bool and long.
void JsonExport21() __asm__("_ZN3sce4Json5ValueC1Ed");
// Value(long), complete-object form; l is long, while an int parameter would be spelt i and be a
// different symbol.
void JsonExport22() __asm__("_ZN3sce4Json5ValueC1El");
// Value() without parameters, complete-object form.
void JsonExport23() __asm__("_ZN3sce4Json5ValueC1Ev");
// Base-object form of Value(const char*). This run of C2 labels repeats the parameter lists of the
// C1 run above in the same order.
void JsonExport24() __asm__("_ZN3sce4Json5ValueC2EPKc");
// Base-object form of Value(const Object&).
void JsonExport25() __asm__("_ZN3sce4Json5ValueC2ERKNS0_6ObjectE");
// Base-object form of Value(bool).
void JsonExport26() __asm__("_ZN3sce4Json5ValueC2Eb");
// Base-object form of Value(double).
void JsonExport27() __asm__("_ZN3sce4Json5ValueC2Ed");
// Base-object form of Value(long).
void JsonExport28() __asm__("_ZN3sce4Json5ValueC2El");
// Base-object form of Value() without parameters.
void JsonExport29() __asm__("_ZN3sce4Json5ValueC2Ev");
// Complete-object destructor of Value; one destructor serves objects made by any of the
// constructors above.
void JsonExport30() __asm__("_ZN3sce4Json5ValueD1Ev");
// Base-object form of Value's destructor.
void JsonExport31() __asm__("_ZN3sce4Json5ValueD2Ev");
// Value::operator=(const Value&): aS is the code for assignment, and S1_ refers back to the class
// itself, here Value.
void JsonExport32() __asm__("_ZN3sce4Json5ValueaSERKS1_");
// Object::clear(), a non-const member without parameters.
void JsonExport33() __asm__("_ZN3sce4Json6Object5clearEv");
// Object's copy constructor, complete-object form: ERKS1_ is a reference to const of the class
// being built.
void JsonExport34() __asm__("_ZN3sce4Json6ObjectC1ERKS1_");
// Object() without parameters, complete-object form.
void JsonExport35() __asm__("_ZN3sce4Json6ObjectC1Ev");
// Base-object form of Object's copy constructor.
void JsonExport36() __asm__("_ZN3sce4Json6ObjectC2ERKS1_");
// Base-object form of Object() without parameters.
void JsonExport37() __asm__("_ZN3sce4Json6ObjectC2Ev");
// Complete-object destructor of Object, which also ends objects made by the copy constructor.
void JsonExport38() __asm__("_ZN3sce4Json6ObjectD1Ev");
// Base-object form of Object's destructor.
void JsonExport39() __asm__("_ZN3sce4Json6ObjectD2Ev");
// Object::operator=(const Object&); S1_ means Object here, though the same code means Value in
// Value's assignment.
void JsonExport40() __asm__("_ZN3sce4Json6ObjectaSERKS1_");
// Object::operator[](const String&): ix is the code for indexing. It takes a String as key, while
// Value's own operators take a C string or an unsigned long.
void JsonExport41() __asm__("_ZN3sce4Json6ObjectixERKNS0_6StringE");
// Parser::parse(Value&, const char*, unsigned long): the final m is unsigned long. Mangling does
// not tell a static member from an ordinary one, so the name alone cannot show whether an object
// address comes first; the definition decides it.
void JsonExport42() __asm__("_ZN3sce4Json6Parser5parseERNS0_5ValueEPKcm");
// String(const char*), complete-object form.
void JsonExport43() __asm__("_ZN3sce4Json6StringC1EPKc");
// String() without parameters, complete-object form; a String can thus exist before serialize is
// given it to write to.
void JsonExport44() __asm__("_ZN3sce4Json6StringC1Ev");
// Base-object form of String(const char*).
void JsonExport45() __asm__("_ZN3sce4Json6StringC2EPKc");
// Base-object form of String() without parameters.
void JsonExport46() __asm__("_ZN3sce4Json6StringC2Ev");
// Complete-object destructor of String.
void JsonExport47() __asm__("_ZN3sce4Json6StringD1Ev");
// Base-object form of String's destructor.
void JsonExport48() __asm__("_ZN3sce4Json6StringD2Ev");
// String::operator=(const String&). No copy constructor of String is declared in this list, unlike
// Object, which has both.
void JsonExport49() __asm__("_ZN3sce4Json6StringaSERKS1_");
// Array::back() const: the K right after _ZN marks a const member, as on all the labels from here
// to the end of the list.
void JsonExport50() __asm__("_ZNK3sce4Json5Array4backEv");
// Array::size() const; return types are not part of these names, so the width of the result rests
// on the definition alone.
void JsonExport51() __asm__("_ZNK3sce4Json5Array4sizeEv");
// Value::getBoolean() const, the reading side of the type built by Value(bool).
void JsonExport52() __asm__("_ZNK3sce4Json5Value10getBooleanEv");
// Value::getInteger() const; nothing in the label shows how wide the returned integer is.
void JsonExport53() __asm__("_ZNK3sce4Json5Value10getIntegerEv");
// Value::getReal() const; a change of its return type would leave the symbol the same, so the
// linker could not notice it.
void JsonExport54() __asm__("_ZNK3sce4Json5Value7getRealEv");
// Value::getType() const, the const counterpart of set(ValueType).
void JsonExport55() __asm__("_ZNK3sce4Json5Value7getTypeEv");
// Value::getArray() const, beside the non-const referArray.
void JsonExport56() __asm__("_ZNK3sce4Json5Value8getArrayEv");
// Value::getObject() const, beside the non-const referObject.
void JsonExport57() __asm__("_ZNK3sce4Json5Value9getObjectEv");
// Value::getString() const; Value has no referString in this list.
void JsonExport58() __asm__("_ZNK3sce4Json5Value9getStringEv");
// Value::operator[](const char*) const, indexing by a C string key.
void JsonExport59() __asm__("_ZNK3sce4Json5ValueixEPKc");
// Value::operator[](unsigned long) const, indexing by number; it differs from the one above in the
// parameter code alone, m against PKc.
void JsonExport60() __asm__("_ZNK3sce4Json5ValueixEm");
// String::c_str() const.
void JsonExport61() __asm__("_ZNK3sce4Json6String5c_strEv");
// String::length() const, the last of the numbered declarations, which run from 00 to 62; a new
// one also needs a row in the Json table.
void JsonExport62() __asm__("_ZNK3sce4Json6String6lengthEv");
}

namespace Runtime {

namespace {

namespace K = Libraries::Kernel;

// Turns a function into the untyped address a row stores. The cast drops the signature, so the
// compiler cannot notice a host function whose parameters differ from what the game passes; the
// match must be checked by hand. It needs a name with a single meaning, because an overloaded
// function gives the cast nothing to choose by and does not compile. The macro must stay defined
// until the last table, as the rows of NetworkAndOnline expand through it as well.
#define ZQ_HOST(function) reinterpret_cast<const void*>(&function)

// Rows follow the resolver's order; the comment gives the console name of a fixed import.
const FixedImport RuntimeSupport[] = {
    {"bzQExy189ZI#libc", ZQ_HOST(GuestCrt::_init_env)},                  // _init_env
    {"8G2LB+A3rzg#libc", ZQ_HOST(GuestCrt::atexit)},                     // atexit
    {"tsvEmnenz48#libc", ZQ_HOST(GuestCrt::__cxa_atexit)},               // __cxa_atexit
    {"uMei1W9uyNo#libc", ZQ_HOST(GuestExit)},                            // exit
    {"H2e8t5ScQGc#libc", ZQ_HOST(GuestCrt::__cxa_finalize)},             // __cxa_finalize
    {"3GPpjQdAMTw#libc", ZQ_HOST(GuestCrt::__cxa_guard_acquire)},        // __cxa_guard_acquire
    {"9rAeANT2tyE#libc", ZQ_HOST(GuestCrt::__cxa_guard_release)},        // __cxa_guard_release
    {"2emaaluWzUw#libc", ZQ_HOST(GuestCrt::__cxa_guard_abort)},          // __cxa_guard_abort
    {"Ou3iL1abvng#libkernel", ZQ_HOST(GuestCrt::__stack_chk_fail)},      // __stack_chk_fail
    {"8zTFvBIAIN8#libc", ZQ_HOST(GuestCrt::memset)},                     // memset
    {"Q3VBxCXhUHs#libc", ZQ_HOST(GuestCrt::memcpy)},                     // memcpy
    {"+P6FRGH4LfA#libc", ZQ_HOST(GuestCrt::memmove)},                    // memmove
    {"DfivPArhucg#libc", ZQ_HOST(GuestCrt::memcmp)},                     // memcmp
    {"j4ViWNHEgww#libc", ZQ_HOST(std::strlen)},                          // strlen
    {"vNe1w4diLCs#libkernel", ZQ_HOST(GuestCrt::__tls_get_addr)},        // __tls_get_addr
    {"959qrazPIrg#libkernel", ZQ_HOST(GuestCrt::sceKernelGetProcParam)}, // sceKernelGetProcParam
    {"p5EcQeEeJAE#libkernel",
     ZQ_HOST(GuestCrt::_sceKernelRtldSetApplicationHeapAPI)}, // _sceKernelRtldSetApplicationHeapAPI
    {"NWtTN10cJzE#libSceLibcInternalExt",
     ZQ_HOST(GuestCrt::sceLibcHeapGetTraceInfo)},                      // sceLibcHeapGetTraceInfo
    {"m5-2bsNfv7s#libkernel", ZQ_HOST(K::scePthreadCondattrInit)},     // scePthreadCondattrInit
    {"waPcxYiR3WA#libkernel", ZQ_HOST(K::scePthreadCondattrDestroy)},  // scePthreadCondattrDestroy
    {"0TyVk4MSLt0#libkernel", ZQ_HOST(K::pthread_cond_init)},          // pthread_cond_init
    {"RXXqi4CtF8w#libkernel", ZQ_HOST(K::pthread_cond_destroy)},       // pthread_cond_destroy
    {"Op8TBGY5KHg#libkernel", ZQ_HOST(K::pthread_cond_wait)},          // pthread_cond_wait
    {"27bAgiJmOh0#libkernel", ZQ_HOST(K::pthread_cond_timedwait)},     // pthread_cond_timedwait
    {"2MOy+rUfuhQ#libkernel", ZQ_HOST(K::pthread_cond_signal)},        // pthread_cond_signal
    {"mkx2fVhNMsg#libkernel", ZQ_HOST(K::pthread_cond_broadcast)},     // pthread_cond_broadcast
    {"2Tb92quprl0#libkernel", ZQ_HOST(K::scePthreadCondInit)},         // scePthreadCondInit
    {"g+PZd2hiacg#libkernel", ZQ_HOST(K::scePthreadCondDestroy)},      // scePthreadCondDestroy
    {"WKAXJ4XBPQ4#libkernel", ZQ_HOST(K::scePthreadCondWait)},         // scePthreadCondWait
    {"BmMjYxmew1w#libkernel", ZQ_HOST(K::scePthreadCondTimedwait)},    // scePthreadCondTimedwait
    {"kDh-NfxgMtE#libkernel", ZQ_HOST(K::scePthreadCondSignal)},       // scePthreadCondSignal
    {"JGgj7Uvrl+A#libkernel", ZQ_HOST(K::scePthreadCondBroadcast)},    // scePthreadCondBroadcast
    {"IafI2PxcPnQ#libkernel", ZQ_HOST(K::scePthreadMutexTimedlock)},   // scePthreadMutexTimedlock
    {"dQHWEsJtoE4#libkernel", ZQ_HOST(K::pthread_mutexattr_init)},     // pthread_mutexattr_init
    {"mDmgMOGVUqg#libkernel", ZQ_HOST(K::pthread_mutexattr_settype)},  // pthread_mutexattr_settype
    {"HF7lK46xzjY#libkernel", ZQ_HOST(K::pthread_mutexattr_destroy)},  // pthread_mutexattr_destroy
    {"ttHNfU+qDBU#libkernel", ZQ_HOST(K::pthread_mutex_init)},         // pthread_mutex_init
    {"ltCfaGr2JGE#libkernel", ZQ_HOST(K::pthread_mutex_destroy)},      // pthread_mutex_destroy
    {"7H0iTOciTLo#libkernel", ZQ_HOST(K::pthread_mutex_lock)},         // pthread_mutex_lock
    {"K-jXhbt2gn4#libkernel", ZQ_HOST(K::pthread_mutex_trylock)},      // pthread_mutex_trylock
    {"2Z+PpY6CaJg#libkernel", ZQ_HOST(K::pthread_mutex_unlock)},       // pthread_mutex_unlock
    {"F8bUHwAG284#libkernel", ZQ_HOST(K::scePthreadMutexattrInit)},    // scePthreadMutexattrInit
    {"iMp8QpE+XO4#libkernel", ZQ_HOST(K::scePthreadMutexattrSettype)}, // scePthreadMutexattrSettype
    {"smWEktiyyG0#libkernel", ZQ_HOST(K::scePthreadMutexattrDestroy)}, // scePthreadMutexattrDestroy
    {"1FGvU0i9saQ#libkernel",
     ZQ_HOST(K::scePthreadMutexattrSetprotocol)},                  // scePthreadMutexattrSetprotocol
    {"cmo1RIYva9o#libkernel", ZQ_HOST(K::scePthreadMutexInit)},    // scePthreadMutexInit
    {"9UK1vLZQft4#libkernel", ZQ_HOST(K::scePthreadMutexLock)},    // scePthreadMutexLock
    {"upoVrzMHFeE#libkernel", ZQ_HOST(K::scePthreadMutexTrylock)}, // scePthreadMutexTrylock
    {"tn3VlD0hG60#libkernel", ZQ_HOST(K::scePthreadMutexUnlock)},  // scePthreadMutexUnlock
    {"2Of0f+3mhhE#libkernel", ZQ_HOST(K::scePthreadMutexDestroy)}, // scePthreadMutexDestroy
};

// Thread identity, attributes, creation, joining and scheduling, keyed like RuntimeSupport by
// identifier and library. The scePthread and the plain pthread spelling of an operation have
// separate rows and separate host functions, for example scePthreadCreate and pthread_create, so a
// change to one does not reach the other through this table. Thread-specific keys, the once
// functions and scePthreadCancel are not here but in KernelTimeProcessAndSignals, bound by name.
const FixedImport Threads[] = {
    {"aI+OeCz8xrQ#libkernel", ZQ_HOST(K::scePthreadSelf)},             // scePthreadSelf
    {"EotR8a3ASf4#libkernel", ZQ_HOST(K::pthread_self)},               // pthread_self
    {"9BcDykPmo1I#libkernel", ZQ_HOST(K::__error)},                    // __error
    {"nsYoNRywwNg#libkernel", ZQ_HOST(K::scePthreadAttrInit)},         // scePthreadAttrInit
    {"62KCwEMmzcM#libkernel", ZQ_HOST(K::scePthreadAttrDestroy)},      // scePthreadAttrDestroy
    {"x1X76arYMxU#libkernel", ZQ_HOST(K::scePthreadAttrGet)},          // scePthreadAttrGet
    {"8+s5BzZjxSg#libkernel", ZQ_HOST(K::scePthreadAttrGetaffinity)},  // scePthreadAttrGetaffinity
    {"UTXzJbWhhTE#libkernel", ZQ_HOST(K::scePthreadAttrSetstacksize)}, // scePthreadAttrSetstacksize
    {"-Wreprtu0Qs#libkernel",
     ZQ_HOST(K::scePthreadAttrSetdetachstate)}, // scePthreadAttrSetdetachstate
    {"4+h9EzwKF4I#libkernel",
     ZQ_HOST(K::scePthreadAttrSetschedpolicy)}, // scePthreadAttrSetschedpolicy
    {"DzES9hQF4f4#libkernel",
     ZQ_HOST(K::scePthreadAttrSetschedparam)},                        // scePthreadAttrSetschedparam
    {"3qxgM4ezETA#libkernel", ZQ_HOST(K::scePthreadAttrSetaffinity)}, // scePthreadAttrSetaffinity
    {"eXbUSpEaTsA#libkernel",
     ZQ_HOST(K::scePthreadAttrSetinheritsched)}, // scePthreadAttrSetinheritsched
    {"JaRMy+QcpeU#libkernel",
     ZQ_HOST(K::scePthreadAttrGetdetachstate)}, // scePthreadAttrGetdetachstate
    {"-fA+7ZlGDQs#libkernel", ZQ_HOST(K::scePthreadAttrGetstacksize)}, // scePthreadAttrGetstacksize
    {"FXPWHNk8Of0#libkernel",
     ZQ_HOST(K::scePthreadAttrGetschedparam)}, // scePthreadAttrGetschedparam
    {"El+cQ20DynU#libkernel", ZQ_HOST(K::scePthreadAttrSetguardsize)}, // scePthreadAttrSetguardsize
    {"6UgtwV+0zb4#libkernel", ZQ_HOST(K::scePthreadCreate)},           // scePthreadCreate
    {"onNY9Byn-W8#libkernel", ZQ_HOST(K::scePthreadJoin)},             // scePthreadJoin
    {"4qGrR6eoP9Y#libkernel", ZQ_HOST(K::scePthreadDetach)},           // scePthreadDetach
    {"3kg7rT0NQIs#libkernel", ZQ_HOST(K::scePthreadExit)},             // scePthreadExit
    {"T72hz6ffq08#libkernel", ZQ_HOST(K::scePthreadYield)},            // scePthreadYield
    {"1tKyG7RlMJo#libkernel", ZQ_HOST(K::scePthreadGetprio)},          // scePthreadGetprio
    {"W0Hpm2X0uPE#libkernel", ZQ_HOST(K::scePthreadSetprio)},          // scePthreadSetprio
    {"bt3CTBKmGyI#libkernel", ZQ_HOST(K::scePthreadSetaffinity)},      // scePthreadSetaffinity
    {"rcrVFJsQWRY#libkernel", ZQ_HOST(K::scePthreadGetaffinity)},      // scePthreadGetaffinity
    {"GBUY7ywdULE#libkernel", ZQ_HOST(K::scePthreadRename)},           // scePthreadRename
    {"3PtV6p3QNX4#libkernel", ZQ_HOST(K::scePthreadEqual)},            // scePthreadEqual
    {"wtkt-teR1so#libkernel", ZQ_HOST(K::pthread_attr_init)},          // pthread_attr_init
    {"zHchY8ft5pk#libkernel", ZQ_HOST(K::pthread_attr_destroy)},       // pthread_attr_destroy
    {"E+tyo3lp5Lw#libkernel",
     ZQ_HOST(K::pthread_attr_setdetachstate)},                        // pthread_attr_setdetachstate
    {"2Q0z6rnBrTE#libkernel", ZQ_HOST(K::pthread_attr_setstacksize)}, // pthread_attr_setstacksize
    {"euKRgm0Vn2M#libkernel", ZQ_HOST(K::pthread_attr_setschedparam)}, // pthread_attr_setschedparam
    {"OxhIB8LB-PQ#libkernel", ZQ_HOST(K::pthread_create)},             // pthread_create
    {"Jmi+9w9u0E4#libkernel", ZQ_HOST(K::pthread_create_name_np)},     // pthread_create_name_np
    {"h9CcP3J0oVM#libkernel", ZQ_HOST(K::pthread_join)},               // pthread_join
    {"FJrT5LuUBAU#libkernel", ZQ_HOST(K::pthread_exit)},               // pthread_exit
    {"How7B8Oet6k#libkernel", ZQ_HOST(K::scePthreadGetname)},          // scePthreadGetname
    {"rNhWz+lvOMU#libkernel", ZQ_HOST(K::_sceKernelSetThreadDtors)},   // _sceKernelSetThreadDtors
    {"-quPa4SEJUw#libkernel", ZQ_HOST(K::scePthreadAttrGetstack)},     // scePthreadAttrGetstack
    {"EI-5-jlq2dE#libkernel", ZQ_HOST(K::scePthreadGetthreadid)},      // scePthreadGetthreadid
    {"pB-yGZ2nQ9o#libkernel",
     ZQ_HOST(K::_sceKernelSetThreadAtexitCount)}, // _sceKernelSetThreadAtexitCount
    {"WhCc1w3EhSI#libkernel",
     ZQ_HOST(K::_sceKernelSetThreadAtexitReport)}, // _sceKernelSetThreadAtexitReport
    {"Tz4RNUCBbGI#libkernel",
     ZQ_HOST(K::_sceKernelRtldThreadAtexitIncrement)}, // _sceKernelRtldThreadAtexitIncrement
    {"8OnWXlgQlvo#libkernel",
     ZQ_HOST(K::_sceKernelRtldThreadAtexitDecrement)}, // _sceKernelRtldThreadAtexitDecrement
};

namespace AC = Libraries::AppContent;

// Three libraries share this table, which works because the library name after the '#' is part of
// each key: module loading, application content and libkernel. gettimeofday sits here as a fixed
// import, whereas sceKernelGettimeofday is bound by name in KernelTimeProcessAndSignals to a
// different function. A change to how time is reported may therefore have to visit both.
const FixedImport ModulesAndSemaphores[] = {
    {"g8cM39EUZ6o#libSceSysmodule", ZQ_HOST(AC::sceSysmoduleLoadModule)}, // sceSysmoduleLoadModule
    {"fMP5NHUOaMk#libSceSysmodule", ZQ_HOST(AC::sceSysmoduleIsLoaded)}, // sceSysmoduleIsLoaded
    {"eR2bZFAAU0Q#libSceSysmodule", ZQ_HOST(AC::sceSysmoduleUnloadModule)}, // sceSysmoduleUnloadModule
    {"hHrGoGoNf+s#libSceSysmodule", ZQ_HOST(AC::sceSysmoduleLoadModuleInternalWithArg)}, // sceSysmoduleLoadModuleInternalWithArg
    {"4fU5yvOkVG4#libSceSysmodule", ZQ_HOST(AC::sceSysmoduleGetModuleInfoForUnwind)}, // sceSysmoduleGetModuleInfoForUnwind
    {"R9lA82OraNs#libSceAppContent", ZQ_HOST(AC::sceAppContentInitialize)}, // sceAppContentInitialize
    {"99b82IKXpH4#libSceAppContent", ZQ_HOST(AC::sceAppContentAppParamGetInt)}, // sceAppContentAppParamGetInt
    {"xnd8BJzAxmk#libSceAppContent", ZQ_HOST(AC::sceAppContentGetAddcontInfoList)}, // sceAppContentGetAddcontInfoList
    {"n88vx3C5nW8#libkernel", ZQ_HOST(K::gettimeofday)}, // gettimeofday
    {"188x57JYp0g#libkernel", ZQ_HOST(K::sceKernelCreateSema)}, // sceKernelCreateSema
    {"Zxa0VhQVTsk#libkernel", ZQ_HOST(K::sceKernelWaitSema)},   // sceKernelWaitSema
    {"4czppHBiriw#libkernel", ZQ_HOST(K::sceKernelSignalSema)}, // sceKernelSignalSema
    {"12wOHk8ywb0#libkernel", ZQ_HOST(K::sceKernelPollSema)},   // sceKernelPollSema
    {"4DM06U2BNEY#libkernel", ZQ_HOST(K::sceKernelCancelSema)}, // sceKernelCancelSema
    {"R1Jvn8bSCW8#libkernel", ZQ_HOST(K::sceKernelDeleteSema)}, // sceKernelDeleteSema
};

// Holds two unrelated groups of libkernel functions: read-write locks in both the pthread and
// scePthread spellings, and the basic direct-memory calls. The timed lock calls exist in the
// scePthread spelling alone. For memory this is one half of the set: size, allocate, map, release
// and sceKernelMunmap are here, while the named, flexible and query calls stand in Memory.
const FixedImport RwlocksAndDirectMemory[] = {
    {"ytQULN-nhL4#libkernel", ZQ_HOST(K::pthread_rwlock_init)},       // pthread_rwlock_init
    {"1471ajPzxh0#libkernel", ZQ_HOST(K::pthread_rwlock_destroy)},    // pthread_rwlock_destroy
    {"iGjsr1WAtI0#libkernel", ZQ_HOST(K::pthread_rwlock_rdlock)},     // pthread_rwlock_rdlock
    {"sIlRvQqsN2Y#libkernel", ZQ_HOST(K::pthread_rwlock_wrlock)},     // pthread_rwlock_wrlock
    {"SFxTMOfuCkE#libkernel", ZQ_HOST(K::pthread_rwlock_tryrdlock)},  // pthread_rwlock_tryrdlock
    {"XhWHn6P5R7U#libkernel", ZQ_HOST(K::pthread_rwlock_trywrlock)},  // pthread_rwlock_trywrlock
    {"EgmLo6EWgso#libkernel", ZQ_HOST(K::pthread_rwlock_unlock)},     // pthread_rwlock_unlock
    {"6ULAa0fq4jA#libkernel", ZQ_HOST(K::scePthreadRwlockInit)},      // scePthreadRwlockInit
    {"BB+kb08Tl9A#libkernel", ZQ_HOST(K::scePthreadRwlockDestroy)},   // scePthreadRwlockDestroy
    {"Ox9i0c7L5w0#libkernel", ZQ_HOST(K::scePthreadRwlockRdlock)},    // scePthreadRwlockRdlock
    {"mqdNorrB+gI#libkernel", ZQ_HOST(K::scePthreadRwlockWrlock)},    // scePthreadRwlockWrlock
    {"XD3mDeybCnk#libkernel", ZQ_HOST(K::scePthreadRwlockTryrdlock)}, // scePthreadRwlockTryrdlock
    {"bIHoZCTomsI#libkernel", ZQ_HOST(K::scePthreadRwlockTrywrlock)}, // scePthreadRwlockTrywrlock
    {"+L98PIbGttk#libkernel", ZQ_HOST(K::scePthreadRwlockUnlock)},    // scePthreadRwlockUnlock
    {"iPtZRWICjrM#libkernel",
     ZQ_HOST(K::scePthreadRwlockTimedrdlock)}, // scePthreadRwlockTimedrdlock
    {"adh--6nIqTk#libkernel",
     ZQ_HOST(K::scePthreadRwlockTimedwrlock)}, // scePthreadRwlockTimedwrlock
    {"pO96TwzOm5E#libkernel",
     ZQ_HOST(K::sceKernelGetDirectMemorySize)}, // sceKernelGetDirectMemorySize
    {"rTXw65xmLIA#libkernel",
     ZQ_HOST(K::sceKernelAllocateDirectMemory)}, // sceKernelAllocateDirectMemory
    {"L-Q3LEjIbgA#libkernel", ZQ_HOST(K::sceKernelMapDirectMemory)}, // sceKernelMapDirectMemory
    {"MBuItvba6z8#libkernel",
     ZQ_HOST(K::sceKernelReleaseDirectMemory)},             // sceKernelReleaseDirectMemory
    {"cQke9UuBQOk#libkernel", ZQ_HOST(K::sceKernelMunmap)}, // sceKernelMunmap
};

// Keyed by plain console name like the tables in ByName, but not listed there: it goes out through
// its own event_flags field. Code that walks by_name alone therefore does not meet these rows.
const NativeExport EventFlags[] = {
    {"sceKernelCreateEventFlag", ZQ_HOST(K::sceKernelCreateEventFlag)},
    {"sceKernelDeleteEventFlag", ZQ_HOST(K::sceKernelDeleteEventFlag)},
    {"sceKernelSetEventFlag", ZQ_HOST(K::sceKernelSetEventFlag)},
    {"sceKernelClearEventFlag", ZQ_HOST(K::sceKernelClearEventFlag)},
    {"sceKernelWaitEventFlag", ZQ_HOST(K::sceKernelWaitEventFlag)},
    {"sceKernelPollEventFlag", ZQ_HOST(K::sceKernelPollEventFlag)},
    {"sceKernelCancelEventFlag", ZQ_HOST(K::sceKernelCancelEventFlag)},
};

// Many keys here are also host C library names, such as time, getpid, usleep, signal and sysctl.
// The K:: prefix selects the project's function; without it the row could bind the host's own
// wherever a header declares it, and the untyped address would hide the mistake. sched_yield is
// the deliberate opposite: ::sched_yield is the host function itself, which is why <sched.h> is
// included. Pairs such as usleep and sceKernelUsleep are bound to separate functions.
const NativeExport KernelTimeProcessAndSignals[] = {
    {"sceKernelClockGettime", ZQ_HOST(K::sceKernelClockGettime)},
    {"clock_gettime", ZQ_HOST(K::clock_gettime)},
    {"clock_getres", ZQ_HOST(K::clock_getres)},
    {"sceKernelGettimeofday", ZQ_HOST(K::sceKernelGettimeofday)},
    {"time", ZQ_HOST(K::time)},
    {"sceKernelGettimezone", ZQ_HOST(K::sceKernelGettimezone)},
    {"sceKernelConvertUtcToLocaltime", ZQ_HOST(K::sceKernelConvertUtcToLocaltime)},
    {"sceKernelConvertLocaltimeToUtc", ZQ_HOST(K::sceKernelConvertLocaltimeToUtc)},
    {"sceKernelGetProcessTime", ZQ_HOST(K::sceKernelGetProcessTime)},
    {"sceKernelGetProcessTimeCounter", ZQ_HOST(K::sceKernelGetProcessTimeCounter)},
    {"sceKernelGetProcessTimeCounterFrequency",
     ZQ_HOST(K::sceKernelGetProcessTimeCounterFrequency)},
    {"sceKernelReadTsc", ZQ_HOST(K::sceKernelReadTsc)},
    {"sceKernelGetTscFrequency", ZQ_HOST(K::sceKernelGetTscFrequency)},
    {"sceKernelNanosleep", ZQ_HOST(K::sceKernelNanosleep)},
    {"_nanosleep", ZQ_HOST(K::_nanosleep)},
    {"sceKernelUsleep", ZQ_HOST(K::sceKernelUsleep)},
    {"usleep", ZQ_HOST(K::usleep)},
    {"sleep", ZQ_HOST(K::sleep)},
    {"sceKernelIsNeoMode", ZQ_HOST(K::sceKernelIsNeoMode)},
    {"getpagesize", ZQ_HOST(K::getpagesize)},
    {"getpid", ZQ_HOST(K::getpid)},
    {"getargc", ZQ_HOST(K::getargc)},
    {"getargv", ZQ_HOST(K::getargv)},
    {"sceKernelIsAddressSanitizerEnabled", ZQ_HOST(K::sceKernelIsAddressSanitizerEnabled)},
    {"sceKernelGetSanitizerMallocReplaceExternal",
     ZQ_HOST(K::sceKernelGetSanitizerMallocReplaceExternal)},
    {"sceKernelGetSanitizerNewReplaceExternal",
     ZQ_HOST(K::sceKernelGetSanitizerNewReplaceExternal)},
    {"sceKernelMlock", ZQ_HOST(K::sceKernelMlock)},
    {"msync", ZQ_HOST(K::msync)},
    {"__elf_phdr_match_addr", ZQ_HOST(K::__elf_phdr_match_addr)},
    {"_is_signal_return", ZQ_HOST(K::_is_signal_return)},
    {"__pthread_cxa_finalize", ZQ_HOST(K::__pthread_cxa_finalize)},
    {"sceKernelInternalMemoryGetModuleSegmentInfo",
     ZQ_HOST(K::sceKernelInternalMemoryGetModuleSegmentInfo)},
    {"sceKernelGetModuleInfoFromAddr", ZQ_HOST(K::sceKernelGetModuleInfoFromAddr)},
    {"sceKernelGetModuleInfoForUnwind", ZQ_HOST(K::sceKernelGetModuleInfoForUnwind)},
    {"sceKernelStopUnloadModule", ZQ_HOST(K::sceKernelStopUnloadModule)},
    {"sceKernelPrintBacktraceWithModuleInfo", ZQ_HOST(K::sceKernelPrintBacktraceWithModuleInfo)},
    {"getrusage", ZQ_HOST(K::getrusage)},
    {"sysctl", ZQ_HOST(K::sysctl)},
    {"_exit", ZQ_HOST(K::_exit)},
    {"sceKernelDebugRaiseException", ZQ_HOST(K::sceKernelDebugRaiseException)},
    {"sceKernelDebugRaiseExceptionOnReleaseMode",
     ZQ_HOST(K::sceKernelDebugRaiseExceptionOnReleaseMode)},
    {"sigreturn", ZQ_HOST(K::sigreturn)},
    {"__Ux86_64_setcontext", ZQ_HOST(K::__Ux86_64_setcontext)},
    {"signal", ZQ_HOST(K::signal)},
    {"_sigprocmask", ZQ_HOST(K::_sigprocmask)},
    {"sigfillset", ZQ_HOST(K::sigfillset)},
    {"sigemptyset", ZQ_HOST(K::sigemptyset)},
    {"sched_yield", ZQ_HOST(::sched_yield)},
    {"scePthreadCancel", ZQ_HOST(K::scePthreadCancel)},
    {"scePthreadKeyCreate", ZQ_HOST(K::scePthreadKeyCreate)},
    {"pthread_key_create", ZQ_HOST(K::pthread_key_create)},
    {"scePthreadKeyDelete", ZQ_HOST(K::scePthreadKeyDelete)},
    {"pthread_key_delete", ZQ_HOST(K::pthread_key_delete)},
    {"scePthreadSetspecific", ZQ_HOST(K::scePthreadSetspecific)},
    {"pthread_setspecific", ZQ_HOST(K::pthread_setspecific)},
    {"scePthreadGetspecific", ZQ_HOST(K::scePthreadGetspecific)},
    {"pthread_getspecific", ZQ_HOST(K::pthread_getspecific)},
    {"scePthreadOnce", ZQ_HOST(K::scePthreadOnce)},
    {"pthread_once", ZQ_HOST(K::pthread_once)},
};

// Continues the memory calls begun in RwlocksAndDirectMemory. sceKernelMunmap is a fixed import
// there, while the plain munmap is bound here by name, each to its own function. mmap and munmap
// need the K:: prefix for the same reason as the host-named rows above.
const NativeExport Memory[] = {
    {"sceKernelAvailableDirectMemorySize", ZQ_HOST(K::sceKernelAvailableDirectMemorySize)},
    {"sceKernelGetDirectMemoryType", ZQ_HOST(K::sceKernelGetDirectMemoryType)},
    {"sceKernelMapNamedDirectMemory", ZQ_HOST(K::sceKernelMapNamedDirectMemory)},
    {"sceKernelMapFlexibleMemory", ZQ_HOST(K::sceKernelMapFlexibleMemory)},
    {"sceKernelMapNamedFlexibleMemory", ZQ_HOST(K::sceKernelMapNamedFlexibleMemory)},
    {"sceKernelReleaseFlexibleMemory", ZQ_HOST(K::sceKernelReleaseFlexibleMemory)},
    {"sceKernelReserveVirtualRange", ZQ_HOST(K::sceKernelReserveVirtualRange)},
    {"sceKernelMprotect", ZQ_HOST(K::sceKernelMprotect)},
    {"sceKernelBatchMap2", ZQ_HOST(K::sceKernelBatchMap2)},
    {"sceKernelBatchMap", ZQ_HOST(K::sceKernelBatchMap)},
    {"sceKernelVirtualQuery", ZQ_HOST(K::sceKernelVirtualQuery)},
    {"sceKernelQueryMemoryProtection", ZQ_HOST(K::sceKernelQueryMemoryProtection)},
    {"mmap", ZQ_HOST(K::mmap)},
    {"munmap", ZQ_HOST(K::munmap)},
};

// Collects small system libraries. Several names can share one address: the event-callback, most
// system-gesture, job-manager and coredump-registration rows point at Online::OfflineSuccess, so
// editing that function changes all of them at once. sceSystemGestureOpen differs from its
// neighbours by using NextOfflineHandle. To give one such name behaviour of its own, point its row
// at a new function and leave the shared one alone. The two long sceDiscMap names carry
// hexadecimal digits as part of the name and are matched by host functions spelt the same way.
const NativeExport SystemServices[] = {
    {"scePlayGoInitialize", ZQ_HOST(Libraries::PlayGo::scePlayGoInitialize)},
    {"scePlayGoOpen", ZQ_HOST(Libraries::PlayGo::scePlayGoOpen)},
    {"scePlayGoGetChunkId", ZQ_HOST(Libraries::PlayGo::scePlayGoGetChunkId)},
    {"scePlayGoGetLocus", ZQ_HOST(Libraries::PlayGo::scePlayGoGetLocus)},
    {"scePlayGoGetProgress", ZQ_HOST(Libraries::PlayGo::scePlayGoGetProgress)},
    {"scePlayGoSetToDoList", ZQ_HOST(Libraries::PlayGo::scePlayGoSetToDoList)},
    {"scePlayGoSetInstallSpeed", ZQ_HOST(Libraries::PlayGo::scePlayGoSetInstallSpeed)},
    {"scePlayGoGetInstallSpeed", ZQ_HOST(Libraries::PlayGo::scePlayGoGetInstallSpeed)},
    {"scePlayGoClose", ZQ_HOST(Libraries::PlayGo::scePlayGoClose)},
    {"scePlayGoTerminate", ZQ_HOST(Libraries::PlayGo::scePlayGoTerminate)},
    {"sceUserServiceInitialize", ZQ_HOST(Libraries::UserService::sceUserServiceInitialize)},
    {"sceUserServiceTerminate", ZQ_HOST(Libraries::UserService::sceUserServiceTerminate)},
    {"sceUserServiceGetInitialUser", ZQ_HOST(Libraries::UserService::sceUserServiceGetInitialUser)},
    {"sceUserServiceGetLoginUserIdList",
     ZQ_HOST(Libraries::UserService::sceUserServiceGetLoginUserIdList)},
    {"sceUserServiceGetEvent", ZQ_HOST(Libraries::UserService::sceUserServiceGetEvent)},
    {"sceUserServiceGetUserName", ZQ_HOST(Libraries::UserService::sceUserServiceGetUserName)},
    {"sceUserServiceRegisterEventCallback", ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceUserServiceUnregisterEventCallback", ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceSystemServiceParamGetInt", ZQ_HOST(Libraries::SystemService::sceSystemServiceParamGetInt)},
    {"sceSystemServiceGetStatus", ZQ_HOST(Libraries::SystemService::sceSystemServiceGetStatus)},
    {"sceSystemServiceGetDisplaySafeAreaInfo",
     ZQ_HOST(Libraries::SystemService::sceSystemServiceGetDisplaySafeAreaInfo)},
    {"sceSystemServiceReceiveEvent",
     ZQ_HOST(Libraries::SystemService::sceSystemServiceReceiveEvent)},
    {"sceSystemServiceHideSplashScreen",
     ZQ_HOST(Libraries::SystemService::sceSystemServiceHideSplashScreen)},
    {"sceSystemServiceLaunchWebBrowser",
     ZQ_HOST(Libraries::SystemService::sceSystemServiceLaunchWebBrowser)},
    {"sceSystemServiceDisableMusicPlayer",
     ZQ_HOST(Libraries::SystemService::sceSystemServiceDisableMusicPlayer)},
    {"sceAudioInOpen", ZQ_HOST(Libraries::AudioIn::sceAudioInOpen)},
    {"sceAudioInInput", ZQ_HOST(Libraries::AudioIn::sceAudioInInput)},
    {"sceAudioInClose", ZQ_HOST(Libraries::AudioIn::sceAudioInClose)},
    {"sceDiscMapIsRequestOnHDD", ZQ_HOST(Libraries::DiscMap::sceDiscMapIsRequestOnHDD)},
    {"sceDiscMap_8A828CAEE7EDD5E9", ZQ_HOST(Libraries::DiscMap::sceDiscMap_8A828CAEE7EDD5E9)},
    {"sceDiscMap_7C980FFB0AA27E7A", ZQ_HOST(Libraries::DiscMap::sceDiscMap_7C980FFB0AA27E7A)},
    {"_sceUlobjmgrRegisterObject", ZQ_HOST(Libraries::Ulobjmgr::_sceUlobjmgrRegisterObject)},
    {"_sceUlobjmgrUnregisterObject", ZQ_HOST(Libraries::Ulobjmgr::_sceUlobjmgrUnregisterObject)},
    {"sceSystemGestureInitializePrimitiveTouchRecognizer",
     ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceSystemGestureFinalizePrimitiveTouchRecognizer",
     ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceSystemGestureClose", ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceSystemGestureCreateTouchRecognizer", ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceSystemGestureOpen", ZQ_HOST(Libraries::Online::NextOfflineHandle)},
    {"sceRazorCpuJobManagerDispatch", ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceRazorCpuJobManagerJob", ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceRazorCpuJobManagerSequence", ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceCoredumpRegisterCoredumpHandler", ZQ_HOST(Libraries::Online::OfflineSuccess)},
    {"sceCoredumpWriteUserData", ZQ_HOST(Libraries::Coredump::sceCoredumpWriteUserData)},
};

// The rows come from an included list. For each ZQ_EXPORT(name, function) entry the macro makes
// one row: an entry (sceExample, Online::OfflineSuccess) would become the text "sceExample" and
// the address of Libraries::Online::OfflineSuccess. The macro adds the Libraries:: prefix and the
// trailing comma itself, so list entries carry neither. #name quotes the argument as written,
// without expanding it. The macro is undefined right after the include, which lets another place
// define it differently for the same list.
const NativeExport NetworkAndOnline[] = {
#define ZQ_EXPORT(name, function) {#name, ZQ_HOST(Libraries::function)},
#include "runtime/libraries/online/online_exports.inc"
#undef ZQ_EXPORT
};

// Each audio-output name has a function of its own here, with no sharing. Audio input is a
// different library and is bound in SystemServices.
const NativeExport AudioOutput[] = {
    {"sceAudioOutInit", ZQ_HOST(Libraries::AudioOut::sceAudioOutInit)},
    {"sceAudioOutOutputs", ZQ_HOST(Libraries::AudioOut::sceAudioOutOutputs)},
    {"sceAudioOutOpen", ZQ_HOST(Libraries::AudioOut::sceAudioOutOpen)},
    {"sceAudioOutClose", ZQ_HOST(Libraries::AudioOut::sceAudioOutClose)},
    {"sceAudioOutOutput", ZQ_HOST(Libraries::AudioOut::sceAudioOutOutput)},
    {"sceAudioOutSetVolume", ZQ_HOST(Libraries::AudioOut::sceAudioOutSetVolume)},
    {"sceAudioOutGetPortState", ZQ_HOST(Libraries::AudioOut::sceAudioOutGetPortState)},
    {"sceAudioOutGetLastOutputTime", ZQ_HOST(Libraries::AudioOut::sceAudioOutGetLastOutputTime)},
};

// Conversions come in get and set or to and from pairs, for example sceRtcGetTime_t with
// sceRtcSetTime_t, and UTC to local time with its reverse. Such a pair must agree on its units and
// epoch, so change both sides together.
const NativeExport RealTimeClock[] = {
    {"sceRtcGetCurrentTick", ZQ_HOST(Libraries::Rtc::sceRtcGetCurrentTick)},
    {"sceRtcGetCurrentNetworkTick", ZQ_HOST(Libraries::Rtc::sceRtcGetCurrentNetworkTick)},
    {"sceRtcGetCurrentClock", ZQ_HOST(Libraries::Rtc::sceRtcGetCurrentClock)},
    {"sceRtcGetCurrentClockLocalTime", ZQ_HOST(Libraries::Rtc::sceRtcGetCurrentClockLocalTime)},
    {"sceRtcGetTick", ZQ_HOST(Libraries::Rtc::sceRtcGetTick)},
    {"sceRtcSetTick", ZQ_HOST(Libraries::Rtc::sceRtcSetTick)},
    {"sceRtcGetTickResolution", ZQ_HOST(Libraries::Rtc::sceRtcGetTickResolution)},
    {"sceRtcGetTime_t", ZQ_HOST(Libraries::Rtc::sceRtcGetTime_t)},
    {"sceRtcSetTime_t", ZQ_HOST(Libraries::Rtc::sceRtcSetTime_t)},
    {"sceRtcGetWin32FileTime", ZQ_HOST(Libraries::Rtc::sceRtcGetWin32FileTime)},
    {"sceRtcSetWin32FileTime", ZQ_HOST(Libraries::Rtc::sceRtcSetWin32FileTime)},
    {"sceRtcGetDayOfWeek", ZQ_HOST(Libraries::Rtc::sceRtcGetDayOfWeek)},
    {"sceRtcConvertUtcToLocalTime", ZQ_HOST(Libraries::Rtc::sceRtcConvertUtcToLocalTime)},
    {"sceRtcConvertLocalTimeToUtc", ZQ_HOST(Libraries::Rtc::sceRtcConvertLocalTimeToUtc)},
    {"sceRtcFormatRFC3339", ZQ_HOST(Libraries::Rtc::sceRtcFormatRFC3339)},
    {"sceRtcFormatRFC3339Precise", ZQ_HOST(Libraries::Rtc::sceRtcFormatRFC3339Precise)},
    {"sceRtcFormatRFC2822LocalTime", ZQ_HOST(Libraries::Rtc::sceRtcFormatRFC2822LocalTime)},
    {"sceRtcParseRFC3339", ZQ_HOST(Libraries::Rtc::sceRtcParseRFC3339)},
    {"sceRtcParseDateTime", ZQ_HOST(Libraries::Rtc::sceRtcParseDateTime)},
};

// Covers instances, modules, batches and the calls that add jobs to a batch. The Ra ending on
// three of the job names is part of the console name and is kept on the host functions too, so the
// key and the function spell the same word.
const NativeExport AudioJobs[] = {
    {"sceAjmInstanceCodecType", ZQ_HOST(Libraries::Ajm::sceAjmInstanceCodecType)},
    {"sceAjmStrError", ZQ_HOST(Libraries::Ajm::sceAjmStrError)},
    {"sceAjmInitialize", ZQ_HOST(Libraries::Ajm::sceAjmInitialize)},
    {"sceAjmFinalize", ZQ_HOST(Libraries::Ajm::sceAjmFinalize)},
    {"sceAjmModuleRegister", ZQ_HOST(Libraries::Ajm::sceAjmModuleRegister)},
    {"sceAjmModuleUnregister", ZQ_HOST(Libraries::Ajm::sceAjmModuleUnregister)},
    {"sceAjmInstanceCreate", ZQ_HOST(Libraries::Ajm::sceAjmInstanceCreate)},
    {"sceAjmInstanceDestroy", ZQ_HOST(Libraries::Ajm::sceAjmInstanceDestroy)},
    {"sceAjmBatchStartBuffer", ZQ_HOST(Libraries::Ajm::sceAjmBatchStartBuffer)},
    {"sceAjmBatchWait", ZQ_HOST(Libraries::Ajm::sceAjmBatchWait)},
    {"sceAjmBatchCancel", ZQ_HOST(Libraries::Ajm::sceAjmBatchCancel)},
    {"sceAjmMemoryRegister", ZQ_HOST(Libraries::Ajm::sceAjmMemoryRegister)},
    {"sceAjmBatchErrorDump", ZQ_HOST(Libraries::Ajm::sceAjmBatchErrorDump)},
    {"sceAjmDecMp3ParseFrame", ZQ_HOST(Libraries::Ajm::sceAjmDecMp3ParseFrame)},
    {"sceAjmBatchJobInlineBuffer", ZQ_HOST(Libraries::Ajm::sceAjmBatchJobInlineBuffer)},
    {"sceAjmBatchJobControlBufferRa", ZQ_HOST(Libraries::Ajm::sceAjmBatchJobControlBufferRa)},
    {"sceAjmBatchJobRunBufferRa", ZQ_HOST(Libraries::Ajm::sceAjmBatchJobRunBufferRa)},
    {"sceAjmBatchJobRunSplitBufferRa", ZQ_HOST(Libraries::Ajm::sceAjmBatchJobRunSplitBufferRa)},
};

// Two generations of the decoder interface stand side by side: names starting sceVideodec and
// names starting sceVideodec2. Each has its own functions even where the action has the same name,
// as with sceVideodecDecode and sceVideodec2Decode, so a handle or record layout of one must not
// be assumed for the other. The compute-queue and picture-info calls exist for the second alone.
const NativeExport VideoDecoders[] = {
    {"sceVideodecQueryResourceInfo", ZQ_HOST(Libraries::Videodec::sceVideodecQueryResourceInfo)},
    {"sceVideodecCreateDecoder", ZQ_HOST(Libraries::Videodec::sceVideodecCreateDecoder)},
    {"sceVideodecDecode", ZQ_HOST(Libraries::Videodec::sceVideodecDecode)},
    {"sceVideodecFlush", ZQ_HOST(Libraries::Videodec::sceVideodecFlush)},
    {"sceVideodecReset", ZQ_HOST(Libraries::Videodec::sceVideodecReset)},
    {"sceVideodecDeleteDecoder", ZQ_HOST(Libraries::Videodec::sceVideodecDeleteDecoder)},
    {"sceVideodec2QueryComputeMemoryInfo", ZQ_HOST(Libraries::Videodec::sceVideodec2QueryComputeMemoryInfo)},
    {"sceVideodec2AllocateComputeQueue", ZQ_HOST(Libraries::Videodec::sceVideodec2AllocateComputeQueue)},
    {"sceVideodec2ReleaseComputeQueue", ZQ_HOST(Libraries::Videodec::sceVideodec2ReleaseComputeQueue)},
    {"sceVideodec2QueryDecoderMemoryInfo", ZQ_HOST(Libraries::Videodec::sceVideodec2QueryDecoderMemoryInfo)},
    {"sceVideodec2CreateDecoder", ZQ_HOST(Libraries::Videodec::sceVideodec2CreateDecoder)},
    {"sceVideodec2Decode", ZQ_HOST(Libraries::Videodec::sceVideodec2Decode)},
    {"sceVideodec2Flush", ZQ_HOST(Libraries::Videodec::sceVideodec2Flush)},
    {"sceVideodec2Reset", ZQ_HOST(Libraries::Videodec::sceVideodec2Reset)},
    {"sceVideodec2DeleteDecoder", ZQ_HOST(Libraries::Videodec::sceVideodec2DeleteDecoder)},
    {"sceVideodec2GetPictureInfo", ZQ_HOST(Libraries::Videodec::sceVideodec2GetPictureInfo)},
    {"sceVideodec2GetAvcPictureInfo", ZQ_HOST(Libraries::Videodec::sceVideodec2GetAvcPictureInfo)},
};

// Each key repeats the label that its JsonExport declaration carries, and the number ties the two
// together: row 09 holds the push_back name and JsonExport09 is declared with that same text. The
// compiler cannot compare them, so a slip in one number still builds and sends the game to another
// member function. When a member is added, append a declaration and a row with the next free
// number, since renumbering the middle would mean changing both lists in step.
const NativeExport Json[] = {
    {"_ZN3sce4Json11Initializer10initializeEPKNS0_13InitParameterE", ZQ_HOST(JsonExport00)},
    {"_ZN3sce4Json11InitializerC1Ev", ZQ_HOST(JsonExport01)},
    {"_ZN3sce4Json11InitializerC2Ev", ZQ_HOST(JsonExport02)},
    {"_ZN3sce4Json11InitializerD1Ev", ZQ_HOST(JsonExport03)},
    {"_ZN3sce4Json11InitializerD2Ev", ZQ_HOST(JsonExport04)},
    {"_ZN3sce4Json12MemAllocatorC1Ev", ZQ_HOST(JsonExport05)},
    {"_ZN3sce4Json12MemAllocatorC2Ev", ZQ_HOST(JsonExport06)},
    {"_ZN3sce4Json12MemAllocatorD1Ev", ZQ_HOST(JsonExport07)},
    {"_ZN3sce4Json12MemAllocatorD2Ev", ZQ_HOST(JsonExport08)},
    {"_ZN3sce4Json5Array9push_backERKNS0_5ValueE", ZQ_HOST(JsonExport09)},
    {"_ZN3sce4Json5ArrayC1Ev", ZQ_HOST(JsonExport10)},
    {"_ZN3sce4Json5ArrayC2Ev", ZQ_HOST(JsonExport11)},
    {"_ZN3sce4Json5ArrayD1Ev", ZQ_HOST(JsonExport12)},
    {"_ZN3sce4Json5ArrayD2Ev", ZQ_HOST(JsonExport13)},
    {"_ZN3sce4Json5Value10referArrayEv", ZQ_HOST(JsonExport14)},
    {"_ZN3sce4Json5Value11referObjectEv", ZQ_HOST(JsonExport15)},
    {"_ZN3sce4Json5Value3setENS0_9ValueTypeE", ZQ_HOST(JsonExport16)},
    {"_ZN3sce4Json5Value9serializeERNS0_6StringE", ZQ_HOST(JsonExport17)},
    {"_ZN3sce4Json5ValueC1EPKc", ZQ_HOST(JsonExport18)},
    {"_ZN3sce4Json5ValueC1ERKNS0_6ObjectE", ZQ_HOST(JsonExport19)},
    {"_ZN3sce4Json5ValueC1Eb", ZQ_HOST(JsonExport20)},
    {"_ZN3sce4Json5ValueC1Ed", ZQ_HOST(JsonExport21)},
    {"_ZN3sce4Json5ValueC1El", ZQ_HOST(JsonExport22)},
    {"_ZN3sce4Json5ValueC1Ev", ZQ_HOST(JsonExport23)},
    {"_ZN3sce4Json5ValueC2EPKc", ZQ_HOST(JsonExport24)},
    {"_ZN3sce4Json5ValueC2ERKNS0_6ObjectE", ZQ_HOST(JsonExport25)},
    {"_ZN3sce4Json5ValueC2Eb", ZQ_HOST(JsonExport26)},
    {"_ZN3sce4Json5ValueC2Ed", ZQ_HOST(JsonExport27)},
    {"_ZN3sce4Json5ValueC2El", ZQ_HOST(JsonExport28)},
    {"_ZN3sce4Json5ValueC2Ev", ZQ_HOST(JsonExport29)},
    {"_ZN3sce4Json5ValueD1Ev", ZQ_HOST(JsonExport30)},
    {"_ZN3sce4Json5ValueD2Ev", ZQ_HOST(JsonExport31)},
    {"_ZN3sce4Json5ValueaSERKS1_", ZQ_HOST(JsonExport32)},
    {"_ZN3sce4Json6Object5clearEv", ZQ_HOST(JsonExport33)},
    {"_ZN3sce4Json6ObjectC1ERKS1_", ZQ_HOST(JsonExport34)},
    {"_ZN3sce4Json6ObjectC1Ev", ZQ_HOST(JsonExport35)},
    {"_ZN3sce4Json6ObjectC2ERKS1_", ZQ_HOST(JsonExport36)},
    {"_ZN3sce4Json6ObjectC2Ev", ZQ_HOST(JsonExport37)},
    {"_ZN3sce4Json6ObjectD1Ev", ZQ_HOST(JsonExport38)},
    {"_ZN3sce4Json6ObjectD2Ev", ZQ_HOST(JsonExport39)},
    {"_ZN3sce4Json6ObjectaSERKS1_", ZQ_HOST(JsonExport40)},
    {"_ZN3sce4Json6ObjectixERKNS0_6StringE", ZQ_HOST(JsonExport41)},
    {"_ZN3sce4Json6Parser5parseERNS0_5ValueEPKcm", ZQ_HOST(JsonExport42)},
    {"_ZN3sce4Json6StringC1EPKc", ZQ_HOST(JsonExport43)},
    {"_ZN3sce4Json6StringC1Ev", ZQ_HOST(JsonExport44)},
    {"_ZN3sce4Json6StringC2EPKc", ZQ_HOST(JsonExport45)},
    {"_ZN3sce4Json6StringC2Ev", ZQ_HOST(JsonExport46)},
    {"_ZN3sce4Json6StringD1Ev", ZQ_HOST(JsonExport47)},
    {"_ZN3sce4Json6StringD2Ev", ZQ_HOST(JsonExport48)},
    {"_ZN3sce4Json6StringaSERKS1_", ZQ_HOST(JsonExport49)},
    {"_ZNK3sce4Json5Array4backEv", ZQ_HOST(JsonExport50)},
    {"_ZNK3sce4Json5Array4sizeEv", ZQ_HOST(JsonExport51)},
    {"_ZNK3sce4Json5Value10getBooleanEv", ZQ_HOST(JsonExport52)},
    {"_ZNK3sce4Json5Value10getIntegerEv", ZQ_HOST(JsonExport53)},
    {"_ZNK3sce4Json5Value7getRealEv", ZQ_HOST(JsonExport54)},
    {"_ZNK3sce4Json5Value7getTypeEv", ZQ_HOST(JsonExport55)},
    {"_ZNK3sce4Json5Value8getArrayEv", ZQ_HOST(JsonExport56)},
    {"_ZNK3sce4Json5Value9getObjectEv", ZQ_HOST(JsonExport57)},
    {"_ZNK3sce4Json5Value9getStringEv", ZQ_HOST(JsonExport58)},
    {"_ZNK3sce4Json5ValueixEPKc", ZQ_HOST(JsonExport59)},
    {"_ZNK3sce4Json5ValueixEm", ZQ_HOST(JsonExport60)},
    {"_ZNK3sce4Json6String5c_strEv", ZQ_HOST(JsonExport61)},
    {"_ZNK3sce4Json6String6lengthEv", ZQ_HOST(JsonExport62)},
};

// The sceKernel names and the POSIX names lead to separate functions, for example sceKernelOpen
// and posix_open, while a POSIX name with and without the leading underscore shares one: _open and
// open, _close and close, _read and read, _write and write. sceKernelChmod and sceKernelUtimes use
// the address of sceKernelCheckReachability, so a change to that function also changes what those
// two calls do. The extra arguments they bring stay unread in their registers under the x86-64
// System V convention.
const NativeExport FileFunctions[] = {
    {"sceKernelOpen", ZQ_HOST(Libraries::Files::sceKernelOpen)},
    {"sceKernelClose", ZQ_HOST(Libraries::Files::sceKernelClose)},
    {"sceKernelRead", ZQ_HOST(Libraries::Files::sceKernelRead)},
    {"sceKernelPread", ZQ_HOST(Libraries::Files::sceKernelPread)},
    {"sceKernelWrite", ZQ_HOST(Libraries::Files::sceKernelWrite)},
    {"sceKernelPwrite", ZQ_HOST(Libraries::Files::sceKernelPwrite)},
    {"sceKernelLseek", ZQ_HOST(Libraries::Files::sceKernelLseek)},
    {"sceKernelFtruncate", ZQ_HOST(Libraries::Files::sceKernelFtruncate)},
    {"sceKernelFsync", ZQ_HOST(Libraries::Files::sceKernelFsync)},
    {"sceKernelFstat", ZQ_HOST(Libraries::Files::sceKernelFstat)},
    {"sceKernelStat", ZQ_HOST(Libraries::Files::sceKernelStat)},
    {"sceKernelCheckReachability", ZQ_HOST(Libraries::Files::sceKernelCheckReachability)},
    {"sceKernelChmod", ZQ_HOST(Libraries::Files::sceKernelCheckReachability)},
    {"sceKernelUtimes", ZQ_HOST(Libraries::Files::sceKernelCheckReachability)},
    {"sceKernelMkdir", ZQ_HOST(Libraries::Files::sceKernelMkdir)},
    {"sceKernelRmdir", ZQ_HOST(Libraries::Files::sceKernelRmdir)},
    {"sceKernelUnlink", ZQ_HOST(Libraries::Files::sceKernelUnlink)},
    {"sceKernelRename", ZQ_HOST(Libraries::Files::sceKernelRename)},
    {"sceKernelTruncate", ZQ_HOST(Libraries::Files::sceKernelTruncate)},
    {"sceKernelGetdirentries", ZQ_HOST(Libraries::Files::sceKernelGetdirentries)},
    {"sceKernelGetdents", ZQ_HOST(Libraries::Files::sceKernelGetdents)},
    {"_open", ZQ_HOST(Libraries::Files::posix_open)},
    {"open", ZQ_HOST(Libraries::Files::posix_open)},
    {"_close", ZQ_HOST(Libraries::Files::posix_close)},
    {"close", ZQ_HOST(Libraries::Files::posix_close)},
    {"_read", ZQ_HOST(Libraries::Files::posix_read)},
    {"read", ZQ_HOST(Libraries::Files::posix_read)},
    {"_write", ZQ_HOST(Libraries::Files::posix_write)},
    {"write", ZQ_HOST(Libraries::Files::posix_write)},
    {"pread", ZQ_HOST(Libraries::Files::posix_pread)},
    {"pwrite", ZQ_HOST(Libraries::Files::posix_pwrite)},
    {"lseek", ZQ_HOST(Libraries::Files::posix_lseek)},
    {"fstat", ZQ_HOST(Libraries::Files::posix_fstat)},
    {"stat", ZQ_HOST(Libraries::Files::posix_stat)},
    {"fsync", ZQ_HOST(Libraries::Files::posix_fsync)},
    {"ftruncate", ZQ_HOST(Libraries::Files::posix_ftruncate)},
    {"truncate", ZQ_HOST(Libraries::Files::posix_truncate)},
    {"access", ZQ_HOST(Libraries::Files::posix_access)},
    {"mkdir", ZQ_HOST(Libraries::Files::posix_mkdir)},
    {"rmdir", ZQ_HOST(Libraries::Files::posix_rmdir)},
    {"rename", ZQ_HOST(Libraries::Files::posix_rename)},
    {"unlink", ZQ_HOST(Libraries::Files::posix_unlink)},
    {"getdirentries", ZQ_HOST(Libraries::Files::posix_getdirentries)},
};

// The three initialise names and the two mount names each have their own host function, so the
// versions may take different parameters. The dialogs that belong to save data are a separate
// library and stand in Dialogs.
const NativeExport SaveData[] = {
    {"sceSaveDataInitialize", ZQ_HOST(Libraries::SaveData::sceSaveDataInitialize)},
    {"sceSaveDataInitialize2", ZQ_HOST(Libraries::SaveData::sceSaveDataInitialize2)},
    {"sceSaveDataInitialize3", ZQ_HOST(Libraries::SaveData::sceSaveDataInitialize3)},
    {"sceSaveDataTerminate", ZQ_HOST(Libraries::SaveData::sceSaveDataTerminate)},
    {"sceSaveDataMount", ZQ_HOST(Libraries::SaveData::sceSaveDataMount)},
    {"sceSaveDataMount2", ZQ_HOST(Libraries::SaveData::sceSaveDataMount2)},
    {"sceSaveDataTransferringMount", ZQ_HOST(Libraries::SaveData::sceSaveDataTransferringMount)},
    {"sceSaveDataDelete", ZQ_HOST(Libraries::SaveData::sceSaveDataDelete)},
    {"sceSaveDataUmount", ZQ_HOST(Libraries::SaveData::sceSaveDataUmount)},
    {"sceSaveDataGetMountInfo", ZQ_HOST(Libraries::SaveData::sceSaveDataGetMountInfo)},
    {"sceSaveDataSetParam", ZQ_HOST(Libraries::SaveData::sceSaveDataSetParam)},
    {"sceSaveDataSaveIcon", ZQ_HOST(Libraries::SaveData::sceSaveDataSaveIcon)},
    {"sceSaveDataDirNameSearch", ZQ_HOST(Libraries::SaveData::sceSaveDataDirNameSearch)},
    {"sceSaveDataSetupSaveDataMemory", ZQ_HOST(Libraries::SaveData::sceSaveDataSetupSaveDataMemory)},
    {"sceSaveDataGetSaveDataMemory", ZQ_HOST(Libraries::SaveData::sceSaveDataGetSaveDataMemory)},
    {"sceSaveDataSetSaveDataMemory", ZQ_HOST(Libraries::SaveData::sceSaveDataSetSaveDataMemory)},
};

// Several dialog libraries in one table. For message, error and save-data dialogs, GetStatus and
// UpdateStatus share the UpdateStatus function, so asking for the status goes through the same
// code as updating it. The input-method dialog keeps its own GetStatus, and there Abort shares the
// function of Term. Some online dialog calls, such as sceNpProfileDialogOpenA, go to
// Online::OnlineServiceUnavailable while the initialise call of the same dialog has a real
// handler, so a dialog can be initialised before its open call is turned down.
const NativeExport Dialogs[] = {
    {"sceCommonDialogInitialize", ZQ_HOST(Libraries::CommonDialog::sceCommonDialogInitialize)},
    {"sceCommonDialogIsUsed", ZQ_HOST(Libraries::CommonDialog::sceCommonDialogIsUsed)},
    {"sceMsgDialogInitialize", ZQ_HOST(Libraries::CommonDialog::sceMsgDialogInitialize)},
    {"sceMsgDialogOpen", ZQ_HOST(Libraries::CommonDialog::sceMsgDialogOpen)},
    {"sceMsgDialogUpdateStatus", ZQ_HOST(Libraries::CommonDialog::sceMsgDialogUpdateStatus)},
    {"sceMsgDialogGetStatus", ZQ_HOST(Libraries::CommonDialog::sceMsgDialogUpdateStatus)},
    {"sceMsgDialogClose", ZQ_HOST(Libraries::CommonDialog::sceMsgDialogClose)},
    {"sceMsgDialogProgressBarSetValue",
     ZQ_HOST(Libraries::CommonDialog::sceMsgDialogProgressBarSetValue)},
    {"sceMsgDialogGetResult", ZQ_HOST(Libraries::CommonDialog::sceMsgDialogGetResult)},
    {"sceMsgDialogTerminate", ZQ_HOST(Libraries::CommonDialog::sceMsgDialogTerminate)},
    {"sceNpProfileDialogInitialize",
     ZQ_HOST(Libraries::CommonDialog::sceNpProfileDialogInitialize)},
    {"sceNpProfileDialogUpdateStatus",
     ZQ_HOST(Libraries::CommonDialog::sceNpProfileDialogUpdateStatus)},
    {"sceNpProfileDialogTerminate", ZQ_HOST(Libraries::CommonDialog::sceNpProfileDialogTerminate)},
    {"sceNpProfileDialogOpen", ZQ_HOST(Libraries::CommonDialog::sceNpProfileDialogOpen)},
    {"sceNpProfileDialogGetResult", ZQ_HOST(Libraries::CommonDialog::sceNpProfileDialogGetResult)},
    {"sceNpProfileDialogOpenA", ZQ_HOST(Libraries::Online::OnlineServiceUnavailable)},
    {"sceNpCommerceDialogInitialize",
     ZQ_HOST(Libraries::CommonDialog::sceNpCommerceDialogInitialize)},
    {"sceNpCommerceDialogUpdateStatus",
     ZQ_HOST(Libraries::CommonDialog::sceNpCommerceDialogUpdateStatus)},
    {"sceNpCommerceDialogTerminate",
     ZQ_HOST(Libraries::CommonDialog::sceNpCommerceDialogTerminate)},
    {"sceNpCommerceDialogOpen", ZQ_HOST(Libraries::CommonDialog::sceNpCommerceDialogOpen)},
    {"sceNpCommerceDialogGetResult", ZQ_HOST(Libraries::Online::OnlineServiceUnavailable)},
    {"sceInvitationDialogInitialize",
     ZQ_HOST(Libraries::CommonDialog::sceInvitationDialogInitialize)},
    {"sceInvitationDialogTerminate",
     ZQ_HOST(Libraries::CommonDialog::sceInvitationDialogTerminate)},
    {"sceInvitationDialogOpenA", ZQ_HOST(Libraries::Online::OnlineServiceUnavailable)},
    {"sceInvitationDialogUpdateStatus", ZQ_HOST(Libraries::Online::OnlineServiceUnavailable)},
    {"sceInvitationDialogGetResultA", ZQ_HOST(Libraries::Online::OnlineServiceUnavailable)},
    {"sceErrorDialogInitialize", ZQ_HOST(Libraries::CommonDialog::sceErrorDialogInitialize)},
    {"sceErrorDialogOpen", ZQ_HOST(Libraries::CommonDialog::sceErrorDialogOpen)},
    {"sceErrorDialogUpdateStatus", ZQ_HOST(Libraries::CommonDialog::sceErrorDialogUpdateStatus)},
    {"sceErrorDialogGetStatus", ZQ_HOST(Libraries::CommonDialog::sceErrorDialogUpdateStatus)},
    {"sceErrorDialogTerminate", ZQ_HOST(Libraries::CommonDialog::sceErrorDialogTerminate)},
    {"sceSigninDialogInitialize", ZQ_HOST(Libraries::CommonDialog::sceSigninDialogInitialize)},
    {"sceSigninDialogOpen", ZQ_HOST(Libraries::CommonDialog::sceSigninDialogOpen)},
    {"sceSigninDialogUpdateStatus", ZQ_HOST(Libraries::CommonDialog::sceSigninDialogUpdateStatus)},
    {"sceSigninDialogTerminate", ZQ_HOST(Libraries::CommonDialog::sceSigninDialogTerminate)},
    {"sceSigninDialogGetResult", ZQ_HOST(Libraries::CommonDialog::sceSigninDialogGetResult)},
    {"sceImeDialogInit", ZQ_HOST(Libraries::ImeDialog::sceImeDialogInit)},
    {"sceImeDialogGetStatus", ZQ_HOST(Libraries::ImeDialog::sceImeDialogGetStatus)},
    {"sceImeDialogGetResult", ZQ_HOST(Libraries::ImeDialog::sceImeDialogGetResult)},
    {"sceImeDialogTerm", ZQ_HOST(Libraries::ImeDialog::sceImeDialogTerm)},
    {"sceImeDialogAbort", ZQ_HOST(Libraries::ImeDialog::sceImeDialogTerm)},
    {"sceImeDialogGetPanelSizeExtended",
     ZQ_HOST(Libraries::ImeDialog::sceImeDialogGetPanelSizeExtended)},
    {"sceSaveDataDialogInitialize", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogInitialize)},
    {"sceSaveDataDialogTerminate", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogTerminate)},
    {"sceSaveDataDialogOpen", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogOpen)},
    {"sceSaveDataDialogUpdateStatus", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogUpdateStatus)},
    {"sceSaveDataDialogGetStatus", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogUpdateStatus)},
    {"sceSaveDataDialogClose", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogClose)},
    {"sceSaveDataDialogProgressBarSetValue", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogProgressBarSetValue)},
    {"sceSaveDataDialogIsReadyToDisplay", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogIsReadyToDisplay)},
    {"sceSaveDataDialogGetResult", ZQ_HOST(Libraries::SaveDataDialog::sceSaveDataDialogGetResult)},
};

// Six pad settings, from the light bar to the angular-velocity deadband, share
// scePadAcceptSetting; that function cannot tell from its address which name the game called.
// Vibration has a function of its own. The mouse functions live in the same Pad namespace although
// they belong to another library.
const NativeExport PadAndMouse[] = {
    {"scePadInit", ZQ_HOST(Libraries::Pad::scePadInit)},
    {"scePadOpen", ZQ_HOST(Libraries::Pad::scePadOpen)},
    {"scePadClose", ZQ_HOST(Libraries::Pad::scePadClose)},
    {"scePadReadState", ZQ_HOST(Libraries::Pad::scePadReadState)},
    {"scePadRead", ZQ_HOST(Libraries::Pad::scePadRead)},
    {"scePadGetControllerInformation", ZQ_HOST(Libraries::Pad::scePadGetControllerInformation)},
    {"scePadSetVibration", ZQ_HOST(Libraries::Pad::scePadSetVibration)},
    {"scePadSetLightBar", ZQ_HOST(Libraries::Pad::scePadAcceptSetting)},
    {"scePadResetLightBar", ZQ_HOST(Libraries::Pad::scePadAcceptSetting)},
    {"scePadResetOrientation", ZQ_HOST(Libraries::Pad::scePadAcceptSetting)},
    {"scePadSetMotionSensorState", ZQ_HOST(Libraries::Pad::scePadAcceptSetting)},
    {"scePadSetTiltCorrectionState", ZQ_HOST(Libraries::Pad::scePadAcceptSetting)},
    {"scePadSetAngularVelocityDeadbandState", ZQ_HOST(Libraries::Pad::scePadAcceptSetting)},
    {"sceMouseInit", ZQ_HOST(Libraries::Pad::sceMouseInit)},
    {"sceMouseOpen", ZQ_HOST(Libraries::Pad::sceMouseOpen)},
    {"sceMouseClose", ZQ_HOST(Libraries::Pad::sceMouseClose)},
    {"sceMouseRead", ZQ_HOST(Libraries::Pad::sceMouseRead)},
};

#undef ZQ_HOST

// Per-library tables 2 to 14.
const std::span<const NativeExport> ByName[] = {
    Memory,                      // memory functions of libkernel
    KernelTimeProcessAndSignals, // time, sleep, process, signal, once and key functions
    SystemServices,              // user, system and audio-input services, PlayGo, mouse, ...
    NetworkAndOnline,            // network, web, SSL, NP, voice, share, live streaming
    Dialogs,                     // common dialogs, save-data and other dialogs
    AudioJobs,                   // Ajm
    VideoDecoders,               // video decoder (both versions)
    Json,                        // JSON, by mangled name
    AudioOutput,                 // audio output
    PadAndMouse,                 // pad and mouse
    RealTimeClock,               // real-time clock
    SaveData,                    // save data
    FileFunctions,               // file functions of libkernel
};

// Designated initialisers must follow the order in which HostFunctionTables declares its fields,
// and a field left out silently gets its default, so a newly added field needs a line here. What
// is stored refers to the arrays above, which have static storage.
const HostFunctionTables Tables{
    .runtime_support = RuntimeSupport,
    .threads = Threads,
    .modules_and_semaphores = ModulesAndSemaphores,
    .event_flags = EventFlags,
    .rwlocks_and_direct_memory = RwlocksAndDirectMemory,
    .by_name = ByName,
};

} // namespace

// The sole way to reach the tables from outside, since everything else sits in an unnamed
// namespace.
const HostFunctionTables& GetHostFunctionTables() {
    // Returns a reference to a constant with static storage, so callers may keep it and threads
    // may read it at the same time without a lock. Code run by another unit's static initialiser
    // cannot count on the tables being filled yet, because the language sets no order between
    // units.
    return Tables;
}

} // namespace Runtime
