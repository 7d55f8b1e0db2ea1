// A main window over the fake capture layer, in a fresh working folder with
// a settings file of the test's making. The window's own timer is stopped;
// the test ticks by hand.
#pragma once

#include "support/ProgramScope.h"

#include "capture/FakeCaptureLayer.h"
#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "recording/RecChannel.h"
#include "remote/ServerSocket.h"
#include "ui/ErrorBox.h"
#include "shell/MainWindow.h"
#include "rows/ChannelIndicator.h"
#include "rows/SelTrackBar.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Runs `action` on the first modal window that opens while it is alive and
// that `accept` picks.
class ModalAnswer {
public:
    explicit ModalAnswer(std::function<void(QWidget*)> action,
                         std::function<bool(QWidget*)> accept = [](QWidget*) { return true; })
        : action_(std::move(action)), accept_(std::move(accept))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == handled_ || !accept_(modal))
                return;
            handled_ = modal;
            ++seen;
            action_(modal);
        });
        timer_.start(5);
    }
    int seen = 0;

private:
    std::function<void(QWidget*)> action_;
    std::function<bool(QWidget*)> accept_;
    QWidget* handled_ = nullptr;
    QTimer timer_;
};

// Presses `button` of the first message box that opens; remembers its text.
class MessageBoxAnswer : public ModalAnswer {
public:
    explicit MessageBoxAnswer(QMessageBox::StandardButton button)
        : ModalAnswer(
              [this, button](QWidget* w) {
                  auto* box = static_cast<QMessageBox*>(w);
                  text = box->text();
                  icon = box->icon();
                  box->button(button)->click();
              },
              [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; })
    {
    }
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class MainWindowFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kFramesPerTick = 2800; // a little more than 250 ms at 11025 Hz

    void SetUp() override { fake.deviceNames = {"Radio A", "Radio B"}; }

    void TearDown() override
    {
        CloseForm();
        DestroyErrorBox();
    }

    // Writes settings.ini: both fake devices in use, remote control off, and
    // whatever `edit` adds.
    void WriteSettings(const std::function<void(TConf&)>& edit = {})
    {
        TConf conf;
        conf.LoadSettings();
        conf.remoteEnabled = false;
        conf.devices.clear();
        for (const std::string& name : fake.deviceNames) {
            auto device = std::make_unique<TConfDevice>();
            device->name = name;
            conf.devices.push_back(std::move(device));
        }
        if (edit)
            edit(conf);
        conf.SaveSettings();
    }

    // Adds a channel with the new-channel defaults on `device`, side left,
    // recording WAV into the test folder.
    static TConfChannel& AddChannel(TConf& conf, const std::string& name, const std::string& device)
    {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        const int index = static_cast<int>(conf.channels.size()) - 1;
        conf.InitNewChannel(index);
        TConfChannel& channel = *conf.channels.back();
        channel.name = name;
        channel.deviceName = device;
        channel.path = (fs::current_path() / "rec" / name).string();
        channel.recMode = 0;
        channel.minDuration = 0;
        channel.preRecTime = 0;
        channel.timeOn = 1;
        return channel;
    }

    // The window and the program's start-up on it, as the program entry
    // makes them; the heartbeat is then stopped: the test ticks by hand.
    TMainWindow& MakeForm()
    {
        StartForm();
        // Rows with a threshold other than 0 arm a save when they are made.
        if (TConf* conf = scope.program.Configuration())
            conf->saveCountdown = 0;
        return *form;
    }

    // The same with the deferred save as the rows left it.
    TMainWindow& StartForm()
    {
        form = std::make_unique<TMainWindow>(scope.program);
        Guarded([this] { scope.program.Start(form->StartHooks()); });
        form->FormPaint();
        Heartbeat().stop();
        return *form;
    }

    // The program's shut-down, then the window, as at the end of a run.
    void CloseForm()
    {
        if (!form)
            return;
        scope.program.Shutdown();
        form.reset();
    }

public:
    QTimer& Heartbeat() { return scope.program.Heartbeat(); }
    // What the running program holds; the test has made the form.
    TConf& Config() { return *scope.program.Configuration(); }
    TChannelsObjects& Channels() { return *scope.program.Channels(); }
    TRecDevices& Devices() { return *scope.program.Devices(); }
    TRecDevInfoList& Catalogue() { return *scope.program.Catalogue(); }

protected:

    TChannelIndicator& Row(int i)
    {
        return *static_cast<TChannelIndicator*>(Channels().indicators.at(static_cast<size_t>(i)).get());
    }
    TServerSocket* Listener() const { return scope.program.Listener(); }
    TRecChannel& Recorder(int i) { return *Channels().recChannels.at(static_cast<size_t>(i)); }

    // Puts one tick's worth of frames with these peaks into `device`'s rings.
    void Feed(int device, int16_t left, int16_t right = 0)
    {
        std::vector<int16_t> frames(kFramesPerTick * 2);
        for (uint32_t i = 0; i < kFramesPerTick; ++i) {
            // Alternating sign: every 100-sample sub-block peaks at the value.
            const int sign = (i % 2) ? -1 : 1;
            frames[2 * i] = static_cast<int16_t>(sign * left);
            frames[2 * i + 1] = static_cast<int16_t>(sign * right);
        }
        ASSERT_TRUE(fake.Fire(fake.HandleOf(device), frames.data(), kFramesPerTick));
    }

    // One timer tick, with fresh sound on every device first.
    void Tick(int16_t leftPeak = 0, int16_t rightPeak = 0)
    {
        for (size_t d = 0; d < fake.deviceNames.size(); ++d)
            if (fake.HandleOf(static_cast<int32_t>(d)) != 0)
                Feed(static_cast<int>(d), leftPeak, rightPeak);
        scope.program.Tick();
    }

    static std::string ReadText(const fs::path& file)
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string SettingsText() const { return ReadText(dir / "settings.ini"); }

    // Ticks until settings.ini differs from `before`; how many ticks that
    // took, or limit + 1.
    int TicksUntilSaved(const std::string& before, int limit)
    {
        for (int i = 1; i <= limit; ++i) {
            Tick();
            if (SettingsText() != before)
                return i;
        }
        return limit + 1;
    }

    // What a fresh load of settings.ini holds.
    static std::unique_ptr<TConf> LoadSaved()
    {
        auto conf = std::make_unique<TConf>();
        conf->LoadSettings();
        return conf;
    }

    // Regular files below `sub` of the test folder, relative to it.
    std::vector<std::string> FilesUnder(const std::string& sub) const
    {
        std::vector<std::string> names;
        if (!fs::exists(dir / sub))
            return names;
        for (const auto& entry : fs::recursive_directory_iterator(dir / sub))
            if (entry.is_regular_file())
                names.push_back(entry.path().filename().string());
        return names;
    }

    // The window runs start-up and shut-down on the scope's program.
    TProgramScope scope{"gui", TProgramScope::TCapture::Fake};
    const fs::path dir = scope.folder.Path();
    TFakeCaptureLayer& fake = scope.fake;
    std::unique_ptr<TMainWindow> form;
};
