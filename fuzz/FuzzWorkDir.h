// A private working folder for a fuzz target, made once per process, made
// the current directory, and removed at exit. It lies on /dev/shm when there
// is one, so that the settings file's fsync costs nothing and millions of
// runs do not wear a disk.
#pragma once

#include "support/WorkFolder.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

inline const std::filesystem::path& FuzzWorkDir(const char* name)
{
    // Destroyed at exit, which removes the folder.
    static const TWorkFolder folder(name, [] {
        if (const char* chosen = std::getenv("KESTROVA_FUZZ_TMP"))
            return std::filesystem::path(chosen);
        return std::filesystem::path(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    }());
    return folder.Path();
}

// libFuzzer reads its corpus folders and writes its findings after
// LLVMFuzzerInitialize, which changes the directory. Folder and file
// arguments given relative to where the target was started are made
// absolute first, so that they still mean what the caller meant.
inline void AbsoluteFuzzArguments(int* argc, char*** argv)
{
    static std::vector<std::string> kept;
    static std::vector<char*> pointers;
    const char* const pathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                     "-features_dir=", "-merge_control_file=", "-seed_inputs="};
    const std::filesystem::path here = std::filesystem::current_path();
    kept.reserve(static_cast<size_t>(*argc) + 1);
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i > 0 && !arg.empty() && arg[0] != '-' && arg[0] != '/') {
            arg = (here / arg).string();
        } else {
            for (const char* flag : pathFlags) {
                const size_t n = std::strlen(flag);
                if (arg.compare(0, n, flag) == 0 && arg.size() > n && arg[n] != '/')
                    arg = flag + (here / arg.substr(n)).string();
            }
        }
        kept.push_back(arg);
    }
    // Findings go where the target was started, not into the working
    // folder, which goes at exit.
    bool prefixGiven = false;
    for (const std::string& arg : kept)
        prefixGiven = prefixGiven || arg.compare(0, 17, "-artifact_prefix=") == 0;
    if (!prefixGiven)
        kept.push_back("-artifact_prefix=" + here.string() + "/");
    *argc = static_cast<int>(kept.size());
    for (std::string& arg : kept)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
}
