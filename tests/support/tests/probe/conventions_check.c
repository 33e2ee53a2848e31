/* Compile-time check of zr4guest.h's import catalogue against the kernel's calling conventions:
 * gcc treats stdcall, fastcall and cdecl function types as incompatible, so a declaration with the wrong
 * convention or parameter list fails to compile. Compiled with -fsyntax-only by a test. */
#include "zr4guest.h"

ZR4_IMPORT_DbgPrint;
ZR4_IMPORT_InterlockedDecrement;
ZR4_IMPORT_InterlockedIncrement;
ZR4_IMPORT_KeDelayExecutionThread;
ZR4_IMPORT_KeQueryPerformanceCounter;
ZR4_IMPORT_KeQueryPerformanceFrequency;
ZR4_IMPORT_KeQuerySystemTime;
ZR4_IMPORT_NtClose;
ZR4_IMPORT_NtOpenFile;
ZR4_IMPORT_NtReadFile;
ZR4_IMPORT_NtWaitForSingleObject;
ZR4_IMPORT_NtYieldExecution;
ZR4_IMPORT_PsCreateSystemThreadEx;
ZR4_IMPORT_PsTerminateSystemThread;
ZR4_IMPORT_KeTickCount;

#define EXPECT_TYPE(name, type) _Static_assert(__builtin_types_compatible_p(__typeof__(*name), type), #name)
#define EXPECT_NOT_TYPE(name, type) _Static_assert(!__builtin_types_compatible_p(__typeof__(*name), type), #name)

typedef void *P;  /* any pointer parameter */

/* cdecl, variadic */
EXPECT_TYPE(DbgPrint, uint32_t ZR4_CDECL(const char *, ...));
/* fastcall, one argument each */
EXPECT_TYPE(InterlockedDecrement, int32_t ZR4_FASTCALL(volatile int32_t *));
EXPECT_TYPE(InterlockedIncrement, int32_t ZR4_FASTCALL(volatile int32_t *));
EXPECT_NOT_TYPE(InterlockedIncrement, int32_t ZR4_STDCALL(volatile int32_t *));
/* stdcall, with the argument counts of the export table */
EXPECT_TYPE(KeDelayExecutionThread, int32_t ZR4_STDCALL(uint8_t, uint8_t, const int64_t *));
EXPECT_TYPE(KeQueryPerformanceCounter, uint64_t ZR4_STDCALL(void));
EXPECT_TYPE(KeQueryPerformanceFrequency, uint64_t ZR4_STDCALL(void));
EXPECT_TYPE(KeQuerySystemTime, void ZR4_STDCALL(int64_t *));
EXPECT_TYPE(NtClose, int32_t ZR4_STDCALL(uint32_t));
EXPECT_NOT_TYPE(NtClose, int32_t ZR4_CDECL(uint32_t));
EXPECT_TYPE(NtOpenFile, int32_t ZR4_STDCALL(uint32_t *, uint32_t, zr4_object_attributes *, zr4_io_status_block *,
                                             uint32_t, uint32_t));
EXPECT_TYPE(NtReadFile, int32_t ZR4_STDCALL(uint32_t, uint32_t, P, P, zr4_io_status_block *, P, uint32_t,
                                             const int64_t *));
EXPECT_TYPE(NtWaitForSingleObject, int32_t ZR4_STDCALL(uint32_t, uint8_t, const int64_t *));
EXPECT_TYPE(NtYieldExecution, int32_t ZR4_STDCALL(void));
EXPECT_TYPE(PsCreateSystemThreadEx,
            int32_t ZR4_STDCALL(uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t *, P, P, uint8_t, uint8_t,
                                void(ZR4_STDCALL *)(void *, void *)));
EXPECT_TYPE(PsTerminateSystemThread, void ZR4_STDCALL(int32_t));
_Static_assert(__builtin_types_compatible_p(__typeof__(KeTickCount), volatile uint32_t *const), "KeTickCount");

/* The descriptor the debug service reads: u16 length, u16 maximum length, u32 buffer at +4. */
_Static_assert(sizeof(zr4_ansi_string) == 8 && __builtin_offsetof(zr4_ansi_string, buffer) == 4, "ANSI_STRING");
