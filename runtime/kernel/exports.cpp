// The console kernel's exports, written down by calling convention and argument count (the way the
// kernel's own headers group them) and laid out at compile time as one row per ordinal. Building the
// table checks that every ordinal from 1 to 366 appears exactly once, so a slip in the lists below
// fails the build instead of misrouting a kernel call.
#include "kernel/exports.hpp"

#include <cstddef>

namespace zr4rt::kernel {
namespace {

// One data export as written in its list: the export name, its ordinal and its size in bytes. The
// name points at a string literal with static storage, so the pointer can be kept in the finished
// table without copying the text.
struct ListedData {
    const char* name;
    uint32_t ordinal;
    uint32_t size;
};
// One fastcall or cdecl export: name, ordinal and argument count. These lists carry the count per
// entry because a single fastcall or cdecl list holds functions with different counts.
struct ListedFunction {
    const char* name;
    uint32_t ordinal;
    uint8_t arg_count;
};
// One stdcall export: only name and ordinal. The count is not stored per entry because each
// stdcall list holds a single count, and put_stdcall supplies it for the whole list.
struct ListedOrdinal {
    const char* name;
    uint32_t ordinal;
};

// Data exports: name, ordinal, bytes.
constexpr ListedData kDataExports[] = {
    {"ExEventObjectType", 16, 28},
    {"ExMutantObjectType", 22, 28},
    {"ExSemaphoreObjectType", 30, 28},
    {"ExTimerObjectType", 31, 28},
    {"HalDiskCachePartitionCount", 40, 4},
    {"HalDiskModelNumber", 41, 8},
    {"HalDiskSerialNumber", 42, 8},
    {"IoCompletionObjectType", 64, 28},
    {"IoDeviceObjectType", 70, 28},
    {"IoFileObjectType", 71, 28},
    {"KdDebuggerEnabled", 88, 1},
    {"KdDebuggerNotPresent", 89, 1},
    {"MmGlobalData", 102, 64},
    {"KeInterruptTime", 120, 12},
    {"KeSystemTime", 154, 12},
    {"KeTickCount", 156, 4},
    {"KeTimeIncrement", 157, 4},
    {"KiBugCheckData", 162, 20},
    {"LaunchDataPage", 164, 4},
    {"ObDirectoryObjectType", 240, 28},
    {"ObpObjectHandleTable", 245, 48},
    {"ObSymbolicLinkObjectType", 249, 28},
    {"PsThreadObjectType", 259, 28},
    {"XboxEEPROMKey", 321, 16},
    {"XboxHardwareInfo", 322, 8},
    {"XboxHDKey", 323, 16},
    {"XboxKrnlVersion", 324, 8},
    {"XboxSignatureKey", 325, 16},
    {"XeImageFileName", 326, 8},
    {"XboxLANKey", 353, 16},
    {"XboxAlternateSignatureKeys", 354, 256},
    {"XePublicKeyData", 355, 284},
    {"HalBootSMCVideoMode", 356, 4},
    {"IdexChannelObject", 357, 512},
};
// fastcall: name, ordinal, argument count.
constexpr ListedFunction kFastcallExports[] = {
    {"ExInterlockedAddLargeStatistic", 20, 2},
    {"ExInterlockedCompareExchange64", 21, 3},
    {"ExfInterlockedInsertHeadList", 32, 2},
    {"ExfInterlockedInsertTailList", 33, 2},
    {"ExfInterlockedRemoveHeadList", 34, 1},
    {"HalClearSoftwareInterrupt", 38, 1},
    {"HalRequestSoftwareInterrupt", 48, 1},
    {"InterlockedCompareExchange", 51, 3},
    {"InterlockedDecrement", 52, 1},
    {"InterlockedIncrement", 53, 1},
    {"InterlockedExchange", 54, 2},
    {"InterlockedExchangeAdd", 55, 2},
    {"InterlockedFlushSList", 56, 1},
    {"InterlockedPopEntrySList", 57, 1},
    {"InterlockedPushEntrySList", 58, 2},
    {"IofCallDriver", 86, 2},
    {"IofCompleteRequest", 87, 2},
    {"KfRaiseIrql", 160, 1},
    {"KfLowerIrql", 161, 1},
    {"KiUnlockDispatcherDatabase", 163, 1},
    {"ObfDereferenceObject", 250, 1},
    {"ObfReferenceObject", 251, 1},
    {"RtlUlongByteSwap", 307, 1},
    {"RtlUshortByteSwap", 318, 1},
};
// cdecl: name, ordinal, argument count.
constexpr ListedFunction kCdeclExports[] = {
    {"DbgPrint", 8, 1},
    {"RtlSnprintf", 361, 3},
    {"RtlSprintf", 362, 2},
    {"RtlVsnprintf", 363, 4},
    {"RtlVsprintf", 364, 3},
};
// stdcall, 0 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall0Exports[] = {
    {"AvGetSavedDataAddress", 1},
    {"DbgBreakPoint", 5},
    {"FscGetCacheSize", 35},
    {"FscInvalidateIdleBlocks", 36},
    {"KeEnterCriticalRegion", 101},
    {"KeGetCurrentIrql", 103},
    {"KeGetCurrentThread", 104},
    {"KeIsExecutingDpc", 121},
    {"KeLeaveCriticalRegion", 122},
    {"KeQueryInterruptTime", 125},
    {"KeQueryPerformanceCounter", 126},
    {"KeQueryPerformanceFrequency", 127},
    {"KeRaiseIrqlToDpcLevel", 129},
    {"KeRaiseIrqlToSynchLevel", 130},
    {"NtYieldExecution", 238},
    {"HalIsResetOrShutdownPending", 358},
    {"HalInitiateShutdown", 360},
    {"HalEnableSecureTrayEject", 365},
};
// stdcall, 1 argument: name, ordinal.
constexpr ListedOrdinal kStdcall1Exports[] = {
    {"AvSetSavedDataAddress", 4},
    {"DbgBreakPointWithStatus", 6},
    {"ExAcquireReadWriteLockExclusive", 12},
    {"ExAcquireReadWriteLockShared", 13},
    {"ExAllocatePool", 14},
    {"ExFreePool", 17},
    {"ExInitializeReadWriteLock", 18},
    {"ExQueryPoolBlockSize", 23},
    {"ExRaiseException", 26},
    {"ExRaiseStatus", 27},
    {"ExReleaseReadWriteLock", 28},
    {"FscSetCacheSize", 37},
    {"HalDisableSystemInterrupt", 39},
    {"HalReturnToFirmware", 49},
    {"IoAllocateIrp", 59},
    {"IoDeleteDevice", 68},
    {"IoDeleteSymbolicLink", 69},
    {"IoFreeIrp", 72},
    {"IoQueueThreadIrp", 77},
    {"IoStartNextPacket", 81},
    {"IoDismountVolume", 90},
    {"IoDismountVolumeByName", 91},
    {"KeAlertResumeThread", 92},
    {"KeBugCheck", 95},
    {"KeCancelTimer", 97},
    {"KeConnectInterrupt", 98},
    {"KeDisconnectInterrupt", 100},
    {"KeInitializeDeviceQueue", 106},
    {"KeQueryBasePriorityThread", 124},
    {"KeQuerySystemTime", 128},
    {"KeRemoveDeviceQueue", 134},
    {"KeRemoveQueueDpc", 137},
    {"KeResetEvent", 138},
    {"KeRestoreFloatingPointState", 139},
    {"KeResumeThread", 140},
    {"KeRundownQueue", 141},
    {"KeSaveFloatingPointState", 142},
    {"KeStallExecutionProcessor", 151},
    {"KeSuspendThread", 152},
    {"KeTestAlertThread", 155},
    {"MmAllocateContiguousMemory", 165},
    {"MmFreeContiguousMemory", 171},
    {"MmGetPhysicalAddress", 173},
    {"MmIsAddressValid", 174},
    {"MmQueryAddressProtect", 179},
    {"MmQueryAllocationSize", 180},
    {"MmQueryStatistics", 181},
    {"NtClearEvent", 186},
    {"NtClose", 187},
    {"NtDeleteFile", 195},
    {"ObMakeTemporaryObject", 242},
    {"PhyGetLinkState", 252},
    {"PsQueryStatistics", 256},
    {"PsSetCreateThreadNotifyRoutine", 257},
    {"PsTerminateSystemThread", 258},
    {"RtlCaptureContext", 265},
    {"RtlDowncaseUnicodeChar", 275},
    {"RtlEnterCriticalSection", 277},
    {"RtlEnterCriticalSectionAndRegion", 278},
    {"RtlFreeAnsiString", 286},
    {"RtlFreeUnicodeString", 287},
    {"RtlInitializeCriticalSection", 291},
    {"RtlLeaveCriticalSection", 294},
    {"RtlLeaveCriticalSectionAndRegion", 295},
    {"RtlLowerChar", 296},
    {"RtlNtStatusToDosError", 301},
    {"RtlRaiseException", 302},
    {"RtlRaiseStatus", 303},
    {"RtlTryEnterCriticalSection", 306},
    {"RtlUpcaseUnicodeChar", 313},
    {"RtlUpperChar", 316},
    {"XeLoadSection", 327},
    {"XeUnloadSection", 328},
    {"XcSHAInit", 335},
    {"XcPKGetKeyLen", 343},
    {"IoMarkIrpMustComplete", 359},
    {"HalWriteSMCScratchRegister", 366},
};
// stdcall, 2 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall2Exports[] = {
    {"HalReadSMCTrayState", 9},
    {"ExAllocatePoolWithTag", 15},
    {"HalEnableSystemInterrupt", 43},
    {"HalGetInterruptVector", 44},
    {"HalRegisterShutdownNotification", 47},
    {"IoCreateSymbolicLink", 67},
    {"IoInvalidDeviceRequest", 74},
    {"IoRemoveShareAccess", 78},
    {"IoStartNextPacketByKey", 82},
    {"KeAlertThread", 93},
    {"KeBoostPriorityThread", 94},
    {"KeInitializeMutant", 110},
    {"KeInitializeQueue", 111},
    {"KeInitializeTimerEx", 113},
    {"KeInsertDeviceQueue", 115},
    {"KeInsertHeadQueue", 116},
    {"KeInsertQueue", 117},
    {"KeRemoveByKeyDeviceQueue", 133},
    {"KeRemoveEntryDeviceQueue", 135},
    {"KeSetBasePriorityThread", 143},
    {"KeSetDisableBoostThread", 144},
    {"KeSetEventBoostPriority", 146},
    {"KeSetPriorityProcess", 147},
    {"KeSetPriorityThread", 148},
    {"MmAllocateSystemMemory", 167},
    {"MmClaimGpuInstanceMemory", 168},
    {"MmCreateKernelStack", 169},
    {"MmDeleteKernelStack", 170},
    {"MmFreeSystemMemory", 172},
    {"MmLockUnlockPhysicalPage", 176},
    {"MmUnmapIoSpace", 183},
    {"NtCancelTimer", 185},
    {"NtCreateDirectoryObject", 188},
    {"NtFlushBuffersFile", 198},
    {"NtOpenDirectoryObject", 201},
    {"NtOpenSymbolicLinkObject", 203},
    {"NtPulseEvent", 205},
    {"NtQueryEvent", 209},
    {"NtQueryFullAttributesFile", 210},
    {"NtQueryIoCompletion", 212},
    {"NtQueryMutant", 213},
    {"NtQuerySemaphore", 214},
    {"NtQueryTimer", 216},
    {"NtQueryVirtualMemory", 217},
    {"NtReleaseMutant", 221},
    {"NtResumeThread", 224},
    {"NtSetEvent", 225},
    {"NtSetSystemTime", 228},
    {"NtSuspendThread", 231},
    {"ObReferenceObjectByPointer", 248},
    {"PhyInitialize", 253},
    {"RtlAppendStringToString", 261},
    {"RtlAppendUnicodeStringToString", 262},
    {"RtlAppendUnicodeToString", 263},
    {"RtlCopyString", 272},
    {"RtlCopyUnicodeString", 273},
    {"RtlCreateUnicodeString", 274},
    {"RtlGetCallersAddress", 288},
    {"RtlInitAnsiString", 289},
    {"RtlInitUnicodeString", 290},
    {"RtlMapGenericMask", 297},
    {"RtlTimeFieldsToTime", 304},
    {"RtlTimeToTimeFields", 305},
    {"RtlUpperString", 317},
    {"RtlZeroMemory", 320},
    {"XcSHAFinal", 337},
    {"XcDESKeyParity", 346},
    {"XcCryptService", 350},
    {"XcUpdateCrypto", 351},
};
// stdcall, 3 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall3Exports[] = {
    {"DbgLoadImageSymbols", 7},
    {"DbgPrompt", 10},
    {"DbgUnLoadImageSymbols", 11},
    {"ExReadWriteRefurbInfo", 25},
    {"IoInitializeIrp", 73},
    {"IoStartPacket", 83},
    {"KeDelayExecutionThread", 99},
    {"KeInitializeDpc", 107},
    {"KeInitializeEvent", 108},
    {"KeInitializeSemaphore", 112},
    {"KeInsertByKeyDeviceQueue", 114},
    {"KeInsertQueueDpc", 119},
    {"KePulseEvent", 123},
    {"KeRemoveQueue", 136},
    {"KeSetEvent", 145},
    {"KeSynchronizeExecution", 153},
    {"MmLockUnlockBufferPages", 175},
    {"MmMapIoSpace", 177},
    {"MmPersistContiguousMemory", 178},
    {"MmSetAddressProtect", 182},
    {"NtCreateMutant", 192},
    {"NtCreateTimer", 194},
    {"NtDuplicateObject", 197},
    {"NtFreeVirtualMemory", 199},
    {"NtQuerySymbolicLinkObject", 215},
    {"NtReleaseSemaphore", 222},
    {"NtUserIoApcDispatcher", 232},
    {"NtWaitForSingleObject", 233},
    {"ObOpenObjectByPointer", 244},
    {"ObReferenceObjectByHandle", 246},
    {"RtlAnsiStringToUnicodeString", 260},
    {"RtlCharToInteger", 267},
    {"RtlCompareMemory", 268},
    {"RtlCompareMemoryUlong", 269},
    {"RtlCompareString", 270},
    {"RtlCompareUnicodeString", 271},
    {"RtlDowncaseUnicodeString", 276},
    {"RtlEqualString", 279},
    {"RtlEqualUnicodeString", 280},
    {"RtlExtendedIntegerMultiply", 281},
    {"RtlFillMemory", 284},
    {"RtlFillMemoryUlong", 285},
    {"RtlIntegerToUnicodeString", 293},
    {"RtlMoveMemory", 298},
    {"RtlMultiByteToUnicodeSize", 300},
    {"RtlUnicodeStringToAnsiString", 308},
    {"RtlUnicodeStringToInteger", 309},
    {"RtlUnicodeToMultiByteSize", 311},
    {"RtlUpcaseUnicodeString", 314},
    {"RtlWalkFrameChain", 319},
    {"READ_PORT_BUFFER_UCHAR", 329},
    {"READ_PORT_BUFFER_USHORT", 330},
    {"READ_PORT_BUFFER_ULONG", 331},
    {"WRITE_PORT_BUFFER_UCHAR", 332},
    {"WRITE_PORT_BUFFER_USHORT", 333},
    {"WRITE_PORT_BUFFER_ULONG", 334},
    {"XcSHAUpdate", 336},
    {"XcRC4Key", 338},
    {"XcRC4Crypt", 339},
    {"XcPKEncPublic", 341},
    {"XcPKDecPrivate", 342},
    {"XcVerifyPKCS1Signature", 344},
    {"XcKeyTable", 347},
    {"RtlRip", 352},
};
// stdcall, 4 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall4Exports[] = {
    {"AvSendTVEncoderOption", 2},
    {"ExInterlockedAddLargeInteger", 19},
    {"ExSaveNonVolatileSetting", 29},
    {"HalReadSMBusValue", 45},
    {"HalWriteSMBusValue", 50},
    {"IoSetShareAccess", 80},
    {"KeInsertQueueApc", 118},
    {"KeReleaseMutant", 131},
    {"KeReleaseSemaphore", 132},
    {"KeSetTimer", 149},
    {"NtCreateEvent", 189},
    {"NtCreateIoCompletion", 191},
    {"NtCreateSemaphore", 193},
    {"NtProtectVirtualMemory", 204},
    {"NtWaitForSingleObjectEx", 234},
    {"ObCreateObject", 239},
    {"ObInsertObject", 241},
    {"ObOpenObjectByName", 243},
    {"RtlAssert", 264},
    {"RtlCaptureStackBackTrace", 266},
    {"RtlExtendedLargeIntegerDivide", 282},
    {"RtlIntegerToChar", 292},
    {"RtlUnwind", 312},
};
// stdcall, 5 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall5Exports[] = {
    {"ExQueryNonVolatileSetting", 24},
    {"IoCheckShareAccess", 63},
    {"IoQueryFileInformation", 75},
    {"IoQueryVolumeInformation", 76},
    {"IoSetIoCompletion", 79},
    {"IoSynchronousFsdRequest", 85},
    {"KeBugCheckEx", 96},
    {"KeSetTimerEx", 150},
    {"KeWaitForSingleObject", 159},
    {"MmAllocateContiguousMemoryEx", 166},
    {"NtAllocateVirtualMemory", 184},
    {"NtQueueApcThread", 206},
    {"NtQueryInformationFile", 211},
    {"NtQueryVolumeInformationFile", 218},
    {"NtRemoveIoCompletion", 223},
    {"NtSetInformationFile", 226},
    {"NtSetIoCompletion", 227},
    {"NtSignalAndWaitForSingleObjectEx", 230},
    {"ObReferenceObjectByName", 247},
    {"PsCreateSystemThread", 254},
    {"RtlExtendedMagicDivide", 283},
    {"RtlMultiByteToUnicodeN", 299},
    {"RtlUnicodeToMultiByteN", 310},
    {"RtlUpcaseUnicodeToMultiByteN", 315},
    {"XcModExp", 345},
    {"XcBlockCrypt", 348},
};
// stdcall, 6 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall6Exports[] = {
    {"AvSetDisplayMode", 3},
    {"HalReadWritePCISpace", 46},
    {"IoBuildAsynchronousFsdRequest", 60},
    {"IoCreateDevice", 65},
    {"NtOpenFile", 202},
    {"NtQueryDirectoryObject", 208},
    {"NtWaitForMultipleObjectsEx", 235},
};
// stdcall, 7 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall7Exports[] = {
    {"IoBuildSynchronousFsdRequest", 62},
    {"KeInitializeApc", 105},
    {"KeInitializeInterrupt", 109},
    {"XcHMAC", 340},
    {"XcBlockCryptCBC", 349},
};
// stdcall, 8 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall8Exports[] = {
    {"IoSynchronousDeviceIoControlRequest", 84},
    {"KeWaitForMultipleObjects", 158},
    {"NtReadFile", 219},
    {"NtReadFileScatter", 220},
    {"NtSetTimerEx", 229},
    {"NtWriteFile", 236},
    {"NtWriteFileGather", 237},
};
// stdcall, 9 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall9Exports[] = {
    {"IoBuildDeviceIoControlRequest", 61},
    {"NtCreateFile", 190},
};
// stdcall, 10 arguments: name, ordinal.
constexpr ListedOrdinal kStdcall10Exports[] = {
    {"IoCreateFile", 66},
    {"NtDeviceIoControlFile", 196},
    {"NtFsControlFile", 200},
    {"NtQueryDirectoryFile", 207},
    {"PsCreateSystemThreadEx", 255},
};


// Fills a fixed array of ExportRow indexed by ordinal minus one, and tracks which slots have been
// filled. It is used only inside constant evaluation: every check reports failure with a throw,
// which cannot be evaluated as a constant, so a bad list stops compilation at the constinit table
// instead of failing at run time. Every entry goes through put, and then finish is called once.
class TableBuilder {
public:
    // Writes one row at the slot for its ordinal. The order of put calls does not matter: ordinal
    // 20 lands at index 19 whichever list it comes from. is_data is the only field that marks a
    // data row, because data rows also carry kStdcall and an argument count of 0.
    constexpr void put(const char* name, uint32_t ordinal, uint8_t is_data, Convention convention,
                       uint8_t arg_count, uint32_t data_size) {
        // The range check must come before the ordinal - 1 indexing below. Ordinal 0 would wrap to
        // the largest uint32_t value and index far outside both arrays. The upper bound is
        // kExportCount, which the message gives as 366.
        if (ordinal < 1 || ordinal > kExportCount) throw "export ordinal outside 1-366";
        // Catches an ordinal that appears twice, in the same list or in two different lists. For
        // example, putting ordinal 52 once as fastcall and again as stdcall would reach this throw
        // on the second call instead of silently replacing the first row.
        if (seen_[ordinal - 1]) throw "export ordinal listed twice";
        seen_[ordinal - 1] = true;
        // The row repeats the ordinal alongside the index, and the two fields written as 0 are
        // left zero for every export. Data rows get data_size from their list, and function rows
        // get 0.
        rows_[ordinal - 1] = ExportRow{ordinal, 0, name, is_data, convention, arg_count, 0, data_size};
    }
    // N is deduced from the array reference, so each list's length comes from its own initializer
    // and no count has to be kept by hand. Every entry in one list is given the same arg_count and
    // the kStdcall convention.
    template <size_t N>
    constexpr void put_stdcall(const ListedOrdinal (&list)[N], uint8_t arg_count) {
        for (const auto& e : list) put(e.name, e.ordinal, 0, kStdcall, arg_count, 0);
    }
    // Succeeds only if every slot was filled. put already rejects out-of-range and repeated
    // ordinals, so passing this loop means the lists together hold exactly kExportCount entries
    // covering each ordinal once. The result is a copy of rows_, which is why this can be const.
    constexpr std::array<ExportRow, kExportCount> finish() const {
        // Finds gaps. If an entry for ordinal 239 were dropped from its list, seen_[238] would
        // stay false and this loop would throw.
        for (bool s : seen_) {
            if (!s) throw "export ordinal missing from the lists";
        }
        return rows_;
    }

private:
    // Value-initialized, so a slot is all zeros and null until put writes it. Slots that stay
    // empty never reach a returned table, because finish throws first.
    std::array<ExportRow, kExportCount> rows_{};
    // One flag per slot, all false to start. It is kept separate from rows_ so that filling a slot
    // does not depend on any row field being non-zero.
    bool seen_[kExportCount] = {};
};

// Feeds every list through one TableBuilder and returns the checked table. The data, fastcall and
// cdecl lists are passed entry by entry because each entry carries its own size or count. The
// stdcall lists go through put_stdcall with the count their list stands for.
constexpr std::array<ExportRow, kExportCount> build_table() {
    TableBuilder b;
    // Data exports are put with is_data 1, argument count 0 and their listed size in bytes.
    for (const auto& e : kDataExports) b.put(e.name, e.ordinal, 1, kStdcall, 0, e.size);
    // Fastcall and cdecl entries keep their own per-entry argument counts. Only the convention
    // passed differs between these two lines.
    for (const auto& e : kFastcallExports) b.put(e.name, e.ordinal, 0, kFastcall, e.arg_count, 0);
    for (const auto& e : kCdeclExports) b.put(e.name, e.ordinal, 0, kCdecl, e.arg_count, 0);
    // Each number passed here must match the count in that list's heading comment. The builder
    // cannot check this, because a function under the wrong heading still has a valid, unique
    // ordinal.
    b.put_stdcall(kStdcall0Exports, 0);
    b.put_stdcall(kStdcall1Exports, 1);
    b.put_stdcall(kStdcall2Exports, 2);
    b.put_stdcall(kStdcall3Exports, 3);
    b.put_stdcall(kStdcall4Exports, 4);
    b.put_stdcall(kStdcall5Exports, 5);
    b.put_stdcall(kStdcall6Exports, 6);
    b.put_stdcall(kStdcall7Exports, 7);
    b.put_stdcall(kStdcall8Exports, 8);
    b.put_stdcall(kStdcall9Exports, 9);
    b.put_stdcall(kStdcall10Exports, 10);
    // The table only comes into existence if finish succeeds, so a missing ordinal throws here
    // during constant evaluation.
    return b.finish();
}

// Pins the lengths of the three lists whose entries carry their own fields. An entry added to or
// removed from one of them must be matched by changing its number here. The stdcall list lengths
// are not pinned; the full-coverage check in finish is what constrains them.
static_assert(std::size(kDataExports) == 34 && std::size(kFastcallExports) == 24 && std::size(kCdeclExports) == 5);

}  // namespace

// constinit requires this initializer to be a constant expression. Any throw reached inside
// build_table therefore becomes a compile error, and the table is never built by running code at
// startup.
constinit const std::array<ExportRow, kExportCount> kExportTable = build_table();

}  // namespace zr4rt::kernel
