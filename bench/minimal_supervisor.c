/* The reference for the restart benchmark: the least a supervisor can do.
 * It starts the program it is given, waits for its end and starts it again at
 * once, `runs` times: fork, exec, waitpid, nothing else.
 *   tw-bench-minimal-supervisor PROGRAM RUNS */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const int runs = atoi(argv[2]);
    char* const childArgv[] = {argv[1], NULL};
    for (int run = 0; run < runs; ++run) {
        const pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            execv(argv[1], childArgv);
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            ;
    }
    return 0;
}
