// The PulseAudio layer without a server that works: it must list nothing,
// open nothing, and not keep the program waiting. (With a real server it is
// tested end to end by pulse_layer_test.py.)
#include "capture/PulseCaptureLayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Under the thread checker: libpulse's threads hand data over through
// structures it cannot see into (the library is not built for it), so it
// reports races inside the library that are not ours. The same as
// e2e/sanitizer.supp, for this program.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libpulsecommon\nrace:libpulse.so\n";
}

namespace {

namespace fs = std::filesystem;

bool Never(uint32_t, const void*, uint32_t, void*)
{
    ADD_FAILURE() << "no block may arrive";
    return true;
}

class PulseNoServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / ("pulse-layer-test-" + std::to_string(getpid()));
        fs::create_directories(folder);
        if (const char* old = std::getenv("PULSE_SERVER"))
            previous = old;
    }
    void TearDown() override
    {
        if (listener >= 0)
            close(listener);
        if (previous)
            setenv("PULSE_SERVER", previous->c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
        fs::remove_all(folder);
    }
    void PointAt(const fs::path& socketPath)
    {
        setenv("PULSE_SERVER", ("unix:" + socketPath.string()).c_str(), 1);
    }
    // A socket that takes connections into its backlog and never answers:
    // a server that hangs.
    fs::path SilentServer()
    {
        const fs::path path = folder / "native";
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 8), 0);
        return path;
    }
    // Seconds the layer's first listing takes, and that it lists nothing.
    static double FirstListing(TPulseCaptureLayer& layer)
    {
        const auto start = std::chrono::steady_clock::now();
        std::string name;
        EXPECT_FALSE(layer.RecordGetDeviceInfo(0, name));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    static void NothingOpens(TPulseCaptureLayer& layer)
    {
        TCaptureDeviceDetails details;
        EXPECT_FALSE(layer.RecordGetDeviceDetails(0, details));
        EXPECT_FALSE(layer.RecordInit(0));
        EXPECT_EQ(layer.RecordStart(22050, 2, 0, &Never, nullptr), 0u);
        EXPECT_FALSE(layer.StreamFailed(1));
        EXPECT_FALSE(layer.ChannelStop(1));
        EXPECT_FALSE(layer.RecordSetDevice(0));
        EXPECT_FALSE(layer.RecordFree());
        EXPECT_TRUE(layer.Stop());
        EXPECT_EQ(layer.GetVersion() >> 16, 0x0204u);
    }
    fs::path folder;
    int listener = -1;
    std::optional<std::string> previous;
};

TEST_F(PulseNoServer, NoSocketListsNothingAtOnce)
{
    PointAt(folder / "missing");
    TPulseCaptureLayer layer;
    EXPECT_LT(FirstListing(layer), 0.5);
    NothingOpens(layer);
}

TEST_F(PulseNoServer, ASilentServerIsGivenUpAfterTheConnectTimeout)
{
    PointAt(SilentServer());
    TPulseCaptureLayer layer;
    const double bound = TPulseCaptureLayer::kConnectTimeoutUs / 1e6;
    const double first = FirstListing(layer);
    // It did wait for an answer (the socket was reached), but no longer.
    EXPECT_GT(first, bound * 0.8);
    EXPECT_LT(first, bound + 0.5);
    // Once given up, it is not tried again on every call.
    EXPECT_LT(FirstListing(layer), 0.1);
    NothingOpens(layer);
}

} // namespace
