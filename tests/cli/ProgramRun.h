// Running the real program from a test: its arguments, its standard input,
// and what it wrote and how it ended.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

struct TRun {
    int status = -1;  // the exit status; -1 when it did not exit by itself
    std::string out;
    std::string err;
};

inline std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces this process with the program and `args` (in a child).
[[noreturn]] inline void ExecProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv = {const_cast<char*>(KESTROVA_PROGRAM)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(KESTROVA_PROGRAM, argv.data());
    ::_exit(127);
}

// The program with `args`, started in `cwd`, its output caught in files
// there; `input` becomes its standard input when given (the test's own
// otherwise).
inline TRun RunProgram(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                       const std::optional<std::string>& input = std::nullopt)
{
    const std::filesystem::path in = cwd / "in.txt";
    const std::filesystem::path out = cwd / "out.txt";
    const std::filesystem::path err = cwd / "err.txt";
    if (input)
        std::ofstream(in, std::ios::binary | std::ios::trunc) << *input;
    const pid_t child = ::fork();
    if (child == 0) {
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        if (input) {
            const int inFd = ::open(in.c_str(), O_RDONLY);
            if (inFd < 0 || ::dup2(inFd, 0) < 0)
                ::_exit(127);
        }
        ExecProgram(args);
    }
    TRun run;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
}
