// The guest's own 32-bit code run on this processor: the kernel loads no 32-bit programs, but it keeps the
// 32-bit user code segment, so a 64-bit process can map a 32-bit ELF at its link addresses and far-call
// into it. That is the speed of the guest's code itself, the floor for any translation that keeps its
// algorithms (a 64-bit division done by a helper in 32-bit steps stays that helper).
//
// Layout below 4 GiB: the ELF's loadable segments at their addresses, and one block (kBlock) holding the
// 64-bit thunk, the 32-bit trampoline, the far pointer, the call's target and arguments and the 32-bit
// stack. The thunk saves the host's callee-saved registers (their upper halves are undefined after
// compatibility mode), switches to the low stack and far-calls the trampoline, which loads flat data
// segments (a 64-bit process runs with null DS and ES), pushes six arguments, calls the target and
// returns with a far return.
#pragma once

#include <elf.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class GuestOnCpu {
public:
    // Maps `elf` (32-bit, loadable segments at their addresses); false with `error` set when it cannot.
    bool load(const std::string& bytes, std::string& error) {
        if (bytes.size() < sizeof(Elf32_Ehdr)) return fail(error, "ELF too short");
        Elf32_Ehdr eh;
        std::memcpy(&eh, bytes.data(), sizeof eh);
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32)
            return fail(error, "not a 32-bit ELF");
        for (unsigned i = 0; i < eh.e_phnum; ++i) {
            const size_t at = eh.e_phoff + size_t{i} * eh.e_phentsize;
            if (at + sizeof(Elf32_Phdr) > bytes.size()) return fail(error, "program header past the file");
            Elf32_Phdr ph;
            std::memcpy(&ph, bytes.data() + at, sizeof ph);
            if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
            if (size_t{ph.p_offset} + ph.p_filesz > bytes.size() || ph.p_filesz > ph.p_memsz)
                return fail(error, "segment past the file");
            const uint64_t start = ph.p_vaddr & ~uint64_t{0xFFF};
            const uint64_t end = (uint64_t{ph.p_vaddr} + ph.p_memsz + 0xFFF) & ~uint64_t{0xFFF};
            if (end > kBlock) return fail(error, "segment above the trampoline block");
            if (!map(start, end - start)) return fail(error, "cannot map " + std::to_string(ph.p_vaddr));
            std::memcpy(reinterpret_cast<void*>(uintptr_t{ph.p_vaddr}), bytes.data() + ph.p_offset, ph.p_filesz);
        }
        if (!map(kBlock, kBlockBytes)) return fail(error, "cannot map the trampoline block");
        build_block();
        // A kernel without the 32-bit code segment faults on the far call: try it in a child first.
        const pid_t child = fork();
        if (child < 0) return fail(error, "fork failed");
        if (child == 0) {
            const uint32_t none[6] = {};
            _exit(call(uint32_t(kBlock + kProbe), none) == kProbeValue ? 0 : 1);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return fail(error, "this kernel offers no 32-bit code segment");
        return true;
    }

    // Calls the guest function at `target` (cdecl, up to six 32-bit arguments) `times` times in a row
    // (at least once; one trip through compatibility mode costs more than most guest functions) and
    // returns the EAX of the last call.
    uint32_t call(uint32_t target, const uint32_t (&args)[6], uint32_t times = 1) {
        auto* slots = reinterpret_cast<uint32_t*>(uintptr_t{kBlock + kArgs});
        slots[0] = target;
        for (int i = 0; i < 6; ++i) slots[1 + i] = args[i];
        slots[7] = times == 0 ? 1 : times;
        using Thunk = uint32_t (*)();
        return reinterpret_cast<Thunk>(uintptr_t{kBlock + kThunk})();
    }

    ~GuestOnCpu() {
        for (auto [at, len] : maps_) munmap(reinterpret_cast<void*>(uintptr_t{at}), len);
    }

private:
    static constexpr uint64_t kBlock = 0x30000000;  // above the guest images, below 4 GiB
    static constexpr uint64_t kBlockBytes = 1u << 20;
    static constexpr uint32_t kThunk = 0x0, kTrampoline = 0x100, kFar = 0x200, kSave = 0x208, kArgs = 0x210;
    static constexpr uint32_t kProbe = 0x300, kProbeValue = 0x600DC0DE;
    static constexpr uint32_t kStackTop = kBlockBytes - 0x100;  // 16-byte aligned

    static bool fail(std::string& error, const std::string& what) {
        error = what;
        return false;
    }

    bool map(uint64_t at, uint64_t len) {
        void* p = mmap(reinterpret_cast<void*>(uintptr_t{at}), len, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) return false;
        if (reinterpret_cast<uintptr_t>(p) != at) {
            munmap(p, len);
            return false;
        }
        maps_.push_back({at, len});
        return true;
    }

    static void put32(std::vector<uint8_t>& code, uint32_t v) {
        for (int i = 0; i < 4; ++i) code.push_back(uint8_t(v >> (8 * i)));
    }

    void build_block() {
        auto* base = reinterpret_cast<uint8_t*>(uintptr_t{kBlock});
        const uint32_t block = uint32_t(kBlock);
        std::vector<uint8_t> thunk = {0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57};  // push rbx..r15
        thunk.insert(thunk.end(), {0x48, 0x89, 0x24, 0x25});  // mov [kSave], rsp
        put32(thunk, block + kSave);
        thunk.push_back(0xBC);  // mov esp, kStackTop (zero-extends into rsp)
        put32(thunk, block + kStackTop);
        thunk.insert(thunk.end(), {0xFF, 0x1C, 0x25});  // lcall [kFar]
        put32(thunk, block + kFar);
        thunk.insert(thunk.end(), {0x48, 0x8B, 0x24, 0x25});  // mov rsp, [kSave]
        put32(thunk, block + kSave);
        thunk.insert(thunk.end(), {0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B, 0xC3});
        std::memcpy(base + kThunk, thunk.data(), thunk.size());

        // 32-bit: DS and ES flat; the lcall left 8 bytes, six arguments make the call 16-byte aligned; the
        // count (the slot after the arguments) goes down to zero in memory, the callee may use every register.
        std::vector<uint8_t> tramp = {0x6A, 0x2B, 0x1F, 0x6A, 0x2B, 0x07};
        const size_t loop = tramp.size();
        for (int i = 5; i >= 0; --i) {
            tramp.insert(tramp.end(), {0xFF, 0x35});  // push dword [argument i]
            put32(tramp, block + kArgs + 4 + 4 * i);
        }
        tramp.insert(tramp.end(), {0xFF, 0x15});  // call [target]
        put32(tramp, block + kArgs);
        tramp.insert(tramp.end(), {0x83, 0xC4, 0x18});  // add esp, 24
        tramp.insert(tramp.end(), {0xFF, 0x0D});        // dec dword [count]
        put32(tramp, block + kArgs + 28);
        tramp.insert(tramp.end(), {0x0F, 0x85});  // jnz loop
        put32(tramp, uint32_t(int32_t(loop) - int32_t(tramp.size() + 4)));
        tramp.push_back(0xCB);  // lret
        std::memcpy(base + kTrampoline, tramp.data(), tramp.size());

        const uint8_t probe[] = {0xB8, uint8_t(kProbeValue), uint8_t(kProbeValue >> 8), uint8_t(kProbeValue >> 16),
                                 uint8_t(kProbeValue >> 24), 0xC3};  // mov eax, kProbeValue; ret
        std::memcpy(base + kProbe, probe, sizeof probe);

        const uint32_t offset = block + kTrampoline;
        const uint16_t selector = 0x23;  // the kernel's 32-bit user code segment
        std::memcpy(base + kFar, &offset, 4);
        std::memcpy(base + kFar + 4, &selector, 2);
    }

    std::vector<std::pair<uint64_t, uint64_t>> maps_;
};
