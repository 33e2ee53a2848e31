/* Guest addresses shared by the crash fixture's executable (crash_test.cpp) and its game library. */
#ifndef CRASH_LAYOUT_H
#define CRASH_LAYOUT_H

#define CODE_SECTION 0x11000u
#define DATA_SECTION 0x12000u

#define SCENARIO 0x12000u
#define SPIN_COUNTER 0x12004u
/* Never set: the spinning function's way out, so that the compiler keeps its call an ordinary call. */
#define SPIN_STOP 0x12008u
#define CHILD_KTHREAD 0x12104u
#define CHILD_HANDLE 0x12108u
#define CHILD_ID 0x1210Cu
#define THUNK_TABLE 0x12200u
#define SLOT_PS_CREATE_SYSTEM_THREAD_EX (THUNK_TABLE + 0)
#define SLOT_NT_YIELD_EXECUTION (THUNK_TABLE + 4)
#define SLOT_PS_TERMINATE_SYSTEM_THREAD (THUNK_TABLE + 8)

#define MAIN_START 0x11000u
#define CHILD_START 0x11100u
#define FAULTING_FUNCTION 0x11200u
#define SPINNING_FUNCTION 0x11300u
/* Return address of the last kernel call before the main thread spins. */
#define LAST_KERNEL_RETURN 0x11340u

/* A user-range page nothing maps, and a stack pointer whose two words end the 4 GiB window. */
#define UNMAPPED_ADDRESS 0x00500000u
#define UNMAPPED_STACK 0x00600000u
#define TOP_STACK 0xFFFFFFF8u

#define SCENARIO_GUEST_FAULT 1
#define SCENARIO_FAULT_AT_TOP_STACK 2
#define SCENARIO_FAULT_ON_UNMAPPED_STACK 3
#define SCENARIO_SPIN 4
#define SCENARIO_HOST_OUT_OF_MEMORY 5

/* Registers the main thread sets before it faults or spins. */
#define REG_EAX 0xA0000001u
#define REG_ECX 0xC0000002u
#define REG_EDX 0xD0000003u
#define REG_EBX 0xB0000004u
#define REG_EBP 0xB0000005u
#define REG_ESI 0x50000006u
#define REG_EDI 0xD0000007u

#endif
