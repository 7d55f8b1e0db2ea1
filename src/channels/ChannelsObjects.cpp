#include "channels/ChannelsObjects.h"

#include "platform/EventLog.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>


TChannelsObjects::TChannelsObjects(TConf& conf)
    : channelsLock(OpenNamedLock("Kestrova-channels-" + std::to_string(conf.processId))), conf_(conf)
{
}

TChannelsObjects::~TChannelsObjects()
{
    // Rows first, then the recorders, which finish their open files.
    Clear();
}

void TChannelsObjects::Build()
{
    TLockGuard confGuard(conf_.confLock);
    TLockGuard setGuard(channelsLock);
    const int count = static_cast<int>(conf_.channels.size());
    if (panel)
        panel->SetChannelCount(count);
    for (int i = 0; i < count; ++i) {
        auto recorder = std::make_unique<TRecChannel>();
        recorder->conf = conf_.ChannelAt(i);
        recorder->devices = devices;
        recorder->Bind(); // a channel whose device failed is built all the same
        TRecChannel* raw = recorder.get();
        recChannels.push_back(std::move(recorder));
        if (panel) {
            indicators.push_back(panel->MakeRow(raw, i));
            if (indicators.size() > 1 && indicators.back() && indicators[indicators.size() - 2])
                indicators.back()->FollowRow(*indicators[indicators.size() - 2]);
        }
    }
}

void TChannelsObjects::Clear()
{
    TLockGuard confGuard(conf_.confLock);
    TLockGuard setGuard(channelsLock);
    indicators.clear();
    reported_.clear();
    noticed_.clear();
    // Every recorder finishes its open file before it goes. A file that fails
    // to finish must not keep the others from finishing theirs, so the first
    // error is passed on only once the whole set is gone.
    std::exception_ptr firstError;
    for (auto& recorder : recChannels) {
        try {
            recorder->StopRecording();
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    recChannels.clear();
    if (firstError)
        std::rethrow_exception(firstError);
}

namespace {

void AddNews(std::string& news, const std::string& message)
{
    news += news.empty() ? message : "\n" + message;
}

// The local time of day, "14:02:10".
std::string TimeOfDay(std::time_t at)
{
    std::tm local{};
    localtime_r(&at, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

} // namespace

void TChannelsObjects::WatchDevices(int64_t nowMs, std::string& news)
{
    if (devices == nullptr)
        return;
    for (const TDeviceChange& change : devices->Watch(nowMs)) {
        const std::string& device = change.device->name;
        const std::time_t at = std::time(nullptr);
        const std::string when = TimeOfDay(at);
        std::string names;
        for (const auto& recorder : recChannels) {
            if (recorder->device == change.device)
                names += (names.empty() ? "" : ", ") + recorder->conf->name;
        }
        if (change.lost && change.atStart) {
            // Nothing was recording from it: the channels keep saying that
            // their device is not ready, and the log says it once.
            std::string line = "Устройство «" + device + "» недоступно при запуске (" + change.reason + ")";
            if (!names.empty())
                line += "; каналы: " + names;
            LogEvent(TLogLevel::Warning, line);
            continue;
        }
        std::string fault;
        if (change.lost) {
            fault = "Устройство «" + device + "» потеряно в " + when + " (" + change.reason + ")";
            if (!names.empty())
                fault += "; каналы: " + names;
            lostAt_[device] = when;
        }
        const auto since = lostAt_.find(device);
        for (auto& recorder : recChannels) {
            if (recorder->device != change.device)
                continue;
            if (!change.lost) {
                recorder->deviceFault.clear();
                recorder->Bind();
                if (since != lostAt_.end())
                    outages_[recorder->conf] = "Устройство отсутствовало " + since->second + "–" + when;
                continue;
            }
            outages_.erase(recorder->conf);
            // What the rings hold is still the recording's: whole blocks go
            // into the file before it is finished.
            try {
                recorder->Drain();
                recorder->StopRecording();
            } catch (const std::exception& e) {
                AddNews(news, e.what());
            }
            recorder->deviceReady = false;
            recorder->manualRec = false;
            recorder->recording = false;
            recorder->deviceFault = fault;
        }
        // A line of its own for every device: the error box logs each of
        // its lines.
        if (change.lost) {
            AddNews(news, fault);
        } else {
            LogEvent(TLogLevel::Info, "Устройство «" + device + (change.atStart ? "» доступно в " : "» снова доступно в ") + when);
            if (since != lostAt_.end())
                lostAt_.erase(since);
        }
        TRecordingEvent event;
        event.kind = change.lost ? TRecordingEventKind::DeviceLost : TRecordingEventKind::DeviceRestored;
        event.device = change.device->name;
        event.reason = change.reason;
        event.start = event.end = std::time(nullptr);
        RecordingEvents().Publish(event);
    }
}

void TChannelsObjects::Tick()
{
    using namespace std::chrono;
    Tick(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void TChannelsObjects::Tick(int64_t nowMs)
{
    TLockGuard confGuard(conf_.confLock);
    TLockGuard setGuard(channelsLock);
    // A channel that fails must not cost the channels after it their turn:
    // every channel is ticked and refreshed, and what failed is passed on
    // at the end, each failure once.
    std::string news;
    WatchDevices(nowMs, news);
    const auto failed = [&](size_t i, const std::string& message) {
        if (reported_[i] == message)
            return;
        reported_[i] = message;
        AddNews(news, message);
    };
    const size_t count = recChannels.size();
    rowsRefreshed_ = 0;
    reported_.resize(count);
    noticed_.resize(count);
    for (size_t i = 0; i < count && i < recChannels.size(); ++i) {
        TRecChannel& recorder = *recChannels[i];
        try {
            recorder.Tick();
            if (recorder.recording) {
                reported_[i].clear();
                outages_.erase(recorder.conf);
            }
            if (!recorder.notice.empty()) {
                if (noticed_[i] != recorder.notice) {
                    noticed_[i] = recorder.notice;
                    AddNews(news, recorder.notice);
                }
                recorder.notice.clear();
            }
        } catch (const std::exception& e) {
            ++recorder.errors;
            failed(i, e.what());
        } catch (...) {
            ++recorder.errors;
            failed(i, "Unknown error");
        }
        if (i < indicators.size()) {
            ++rowsRefreshed_;
            try {
                const auto outage = outages_.find(recorder.conf);
                indicators[i]->ShowOutage(outage != outages_.end() ? outage->second : std::string());
                indicators[i]->Refresh();
            } catch (const std::exception& e) {
                failed(i, e.what());
            }
        }
        if (recorder.deleteRequested) {
            try {
                DeleteChannel(i);
            } catch (const std::exception& e) {
                AddNews(news, e.what());
            }
            break; // the next tick handles the new set in full
        }
    }
    if (!news.empty())
        throw std::runtime_error(news);
}

void TChannelsObjects::DeleteChannel(size_t position)
{
    TConfChannel* record = recChannels[position]->conf;
    outages_.erase(record);
    std::exception_ptr error;
    try {
        Clear();
    } catch (...) {
        error = std::current_exception();
    }
    try {
        TLockGuard confGuard(conf_.confLock);
        for (auto it = conf_.channels.begin(); it != conf_.channels.end(); ++it) {
            if (it->get() == record) {
                conf_.channels.erase(it);
                break;
            }
        }
        conf_.SaveSettings();
    } catch (...) {
        // The record is gone from memory either way; the set is rebuilt
        // without it and the failed save is reported. The next save of any
        // kind writes the file again.
        if (!error)
            error = std::current_exception();
    }
    Build();
    if (error)
        std::rethrow_exception(error);
}

int TChannelsObjects::IndexOfName(const std::string& name) const
{
    for (size_t i = 0; i < recChannels.size(); ++i) {
        if (recChannels[i]->conf->name == name)
            return static_cast<int>(i);
    }
    return -1;
}
