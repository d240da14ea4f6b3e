// A program that installs the crash dump handler and then crashes on purpose.
//
//   crash_victim FOLDER MODE
//
// MODE: segv      write through a null pointer
//       abort     call abort()
//       fpe       divide an integer by zero
//       ill       run an illegal instruction
//       overflow  recurse until the stack overflows
//       thread    write through a null pointer in a second thread
//       holes     like segv, after mapping memory that cannot be read
//       registers run an illegal instruction with known values in the
//                 general registers
//
// Exits with 3 when the handler cannot be installed, with 2 on bad arguments.
// Built without optimisation and with debug information so that gdb finds the
// functions and variables below in the dump.
#include "platform/crashdump.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

// Values that the test reads back from the dump with gdb.
volatile unsigned globalMarker = 0x600dcafe;
unsigned* heapMarker = nullptr;
char* holeMapping = nullptr;
char* reservedRegion = nullptr;
unsigned long threadPointer = 0;
volatile bool keepRecursing = true; // keeps the compiler from calling the recursion pointless

extern "C" {

__attribute__((noinline)) void crashByNullWrite()
{
    volatile unsigned stackMarker = 0x57ac4ed0;
    (void)stackMarker;
    volatile int* volatile target = nullptr;
    *target = 42;
}

__attribute__((noinline)) void abortOnPurpose()
{
    std::abort();
}

__attribute__((noinline)) int divideByZero()
{
    volatile int numerator = 7;
    volatile int zero = 0;
    return numerator / zero;
}

__attribute__((noinline)) void runIllegalInstruction()
{
    __builtin_trap();
}

__attribute__((noinline)) int recurseForever(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return keepRecursing ? recurseForever(depth + 1) + frame[0] : frame[0];
}

__attribute__((noinline)) void trapWithKnownRegisters()
{
    asm volatile("movabs $0x7a00000000000001, %%rax\n"
                 "movabs $0x7a00000000000002, %%rbx\n"
                 "movabs $0x7a00000000000003, %%rcx\n"
                 "movabs $0x7a00000000000004, %%rdx\n"
                 "movabs $0x7a00000000000005, %%rsi\n"
                 "movabs $0x7a00000000000006, %%rdi\n"
                 "movabs $0x7a00000000000008, %%r8\n"
                 "movabs $0x7a00000000000009, %%r9\n"
                 "movabs $0x7a0000000000000a, %%r10\n"
                 "movabs $0x7a0000000000000b, %%r11\n"
                 "movabs $0x7a0000000000000c, %%r12\n"
                 "movabs $0x7a0000000000000d, %%r13\n"
                 "movabs $0x7a0000000000000e, %%r14\n"
                 "movabs $0x7a0000000000000f, %%r15\n"
                 "ud2\n"
                 :
                 :
                 : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
                   "memory");
}

} // extern "C"

namespace {

// A file mapping of four pages over a file of one page: the last three pages
// are listed as readable but fault when touched. Plus a large reservation
// without access, as allocators make them.
void mapUnreadableMemory()
{
    const long page = sysconf(_SC_PAGESIZE);
    const int fd = memfd_create("crash-victim", 0);
    if (fd < 0 || ftruncate(fd, page) != 0)
        std::exit(2);
    void* mapping = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void* reserved = mmap(nullptr, 64 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED || reserved == MAP_FAILED)
        std::exit(2);
    holeMapping = static_cast<char*>(mapping);
    reservedRegion = static_cast<char*>(reserved);
    const unsigned marker = 0x1ead1234;
    std::memcpy(holeMapping, &marker, sizeof marker);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    // The test looks for our dump only; the system's core file is not wanted.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    heapMarker = new unsigned[1024];
    heapMarker[0] = 0x4ea9beef;

    if (!platform::installCrashDumpHandler(argv[1]))
        return 3;

    const std::string mode = argv[2];
    if (mode == "segv") {
        crashByNullWrite();
    } else if (mode == "abort") {
        abortOnPurpose();
    } else if (mode == "fpe") {
        return divideByZero();
    } else if (mode == "ill") {
        runIllegalInstruction();
    } else if (mode == "overflow") {
        return recurseForever(0);
    } else if (mode == "thread") {
        std::thread(crashByNullWrite).join();
    } else if (mode == "registers") {
        threadPointer = reinterpret_cast<unsigned long>(pthread_self());
        errno = 1234; // thread-local: readable in the dump only through the thread pointer
        trapWithKnownRegisters();
    } else if (mode == "holes") {
        mapUnreadableMemory();
        crashByNullWrite();
    }
    return 2;
}
