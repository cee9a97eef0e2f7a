/* A Windows program for tools/check_windows_installer.py, built by scripts/windows with
 * MinGW-w64 and run under Wine: what another program does to an installed copy.
 *
 *   wine_holder.exe hold FILE        opens FILE with no sharing, as a program that holds it
 *   wine_holder.exe suspended EXE    starts EXE suspended: a running copy that does nothing
 *
 * Prints "ready" once it holds the file or the program runs, then waits until its standard
 * input ends (the check closes it) and lets go: the held file is closed, the started program
 * ended. Exits 2 when it could not do what it was asked.
 */
#include <stdio.h>
#include <windows.h>

static void wait_for_end_of_input(void)
{
    char buffer[64];
    DWORD read = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer, sizeof buffer, &read, NULL) && read > 0) {
    }
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fputs("usage: wine_holder.exe hold FILE | suspended EXE\n", stderr);
        return 2;
    }
    if (wcscmp(argv[1], L"hold") == 0) {
        HANDLE file = CreateFileW(argv[2], GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "cannot open %ls: error %lu\n", argv[2], GetLastError());
            return 2;
        }
        puts("ready");
        fflush(stdout);
        wait_for_end_of_input();
        CloseHandle(file);
        return 0;
    }
    if (wcscmp(argv[1], L"suspended") == 0) {
        STARTUPINFOW startup;
        PROCESS_INFORMATION process;
        ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        if (!CreateProcessW(argv[2], NULL, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL,
                            &startup, &process)) {
            fprintf(stderr, "cannot start %ls: error %lu\n", argv[2], GetLastError());
            return 2;
        }
        puts("ready");
        fflush(stdout);
        wait_for_end_of_input();
        TerminateProcess(process.hProcess, 0);
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return 0;
    }
    fprintf(stderr, "unknown command %ls\n", argv[1]);
    return 2;
}
