#include "alarms/AlarmMonitor.h"

#include "channels/ChannelsObjects.h"
#include "storage/Storage.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
// An overrun alarm ends this long after the last episode did, so that a
// device that overruns now and then does not raise and clear every second.
constexpr int64_t kOverrunQuietMs = 60 * 1000;
constexpr uint64_t kMiB = 1024 * 1024;

std::string Number(int64_t value)
{
    return std::to_string(value);
}

} // namespace

std::string WithoutPassword(const std::string& target)
{
    const size_t scheme = target.find("://");
    if (scheme == std::string::npos)
        return target;
    std::string result = target;
    const size_t authority = scheme + 3;
    const size_t authorityEnd = std::min(result.find_first_of("/?#", authority), result.size());
    const size_t at = result.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authority) {
        const size_t colon = result.find(':', authority);
        if (colon != std::string::npos && colon < at)
            result.erase(colon, at - colon);
    }
    // password=... among the parameters
    const size_t query = result.find('?');
    if (query != std::string::npos) {
        std::string kept;
        size_t start = query + 1;
        while (start <= result.size()) {
            size_t end = result.find('&', start);
            if (end == std::string::npos)
                end = result.size();
            const std::string param = result.substr(start, end - start);
            if (!param.starts_with("password=") && !param.empty())
                kept += (kept.empty() ? "" : "&") + param;
            start = end + 1;
        }
        result.erase(query);
        if (!kept.empty())
            result += "?" + kept;
    }
    return result;
}

TAlarmInputs ReadAlarmInputs(const TConf& conf, const TChannelsObjects& channels, const TFreeSpaceProbe* probe,
                             TStorage* storage)
{
    TAlarmInputs inputs;
    inputs.settings = conf.alarms;
    inputs.minFreeMB = conf.storage.minFreeMB;
    const auto& recorders = channels.recChannels;
    for (size_t i = 0; i < recorders.size(); ++i) {
        const TRecChannel& recorder = *recorders[i];
        if (recorder.conf == nullptr)
            continue;
        TAlarmChannelInput input;
        input.id = recorder.conf->id;
        input.name = recorder.conf->name;
        input.vox = recorder.voxEnabled;
        input.manual = recorder.manualRec;
        input.recording = recorder.recording;
        input.deviceDown = !recorder.deviceReady;
        input.starts = recorder.starts;
        input.loudBlocks = recorder.loudBlocks;
        input.blocks = recorder.blocks;
        input.lastError = channels.LastError(i);
        input.silenceMinutes = recorder.conf->silenceAlarmMinutes;
        input.openMinutes = recorder.conf->openAlarmMinutes;
        input.deadMinutes = recorder.conf->deadAlarmMinutes;
        inputs.channels.push_back(std::move(input));
    }
    if (channels.devices != nullptr) {
        for (int i = 0; i < channels.devices->Count(); ++i) {
            const TRecDeviceData& device = *channels.devices->ItemAt(i);
            inputs.devices.push_back({device.name, !device.ready, device.overruns.load(), device.overrunning});
        }
    }
    if (probe != nullptr)
        inputs.space = probe->Readings();
    if (storage != nullptr) {
        inputs.retentionShort = storage->Keeper().ShortFolders();
        if (TCallIndexWriter* writer = storage->IndexWriter()) {
            inputs.indexTarget = WithoutPassword(CallIndexTarget(conf.storage));
            if (writer->Unreachable())
                inputs.indexDown = inputs.indexTarget;
        }
    }
    return inputs;
}

void TAlarmMonitor::Step(const TAlarmInputs& inputs, int64_t nowMs, std::time_t wallNow)
{
    const TConfAlarms& settings = inputs.settings;
    std::map<TKey, TWanted> wanted;
    const auto raisedNow = [this](TAlarmKind kind, const std::string& subject) {
        return raised_.contains({kind, subject});
    };

    // ---- the channels: clocks by id, alarms by name
    std::map<uint64_t, TChannelClocks> seen;
    for (const TAlarmChannelInput& channel : inputs.channels) {
        const auto found = channels_.find(channel.id);
        const bool first = found == channels_.end();
        TChannelClocks clocks = first ? TChannelClocks{} : found->second;
        // A counter below the last look comes of a rebuilt recorder: it is
        // taken as it is, and nothing happened.
        const bool started = !first && channel.starts > clocks.starts;
        const bool loud = !first && channel.loudBlocks > clocks.loudBlocks;
        const bool moving = !first && channel.blocks != clocks.blocks;
        clocks.name = channel.name;
        clocks.starts = channel.starts;
        clocks.loudBlocks = channel.loudBlocks;
        clocks.blocks = channel.blocks;

        // A clock runs from the step its condition was first seen to hold
        // (-1: stopped); an event that ends the condition between two
        // steps starts it afresh.
        const auto run = [nowMs](int64_t& since, bool stopped, bool restart) {
            if (stopped)
                since = -1;
            else if (since < 0 || restart)
                since = nowMs;
        };
        const auto reached = [nowMs](int64_t since, int32_t minutes) {
            return minutes > 0 && since >= 0 && nowMs - since >= minutes * kMinuteMs;
        };
        // silence: ended by VOX off or a recording; held while the device is down
        {
            const int32_t limit = channel.silenceMinutes;
            run(clocks.silenceSince, !channel.vox || channel.recording || channel.deviceDown || limit <= 0, started);
            const bool ends = !channel.vox || channel.recording || started || limit <= 0;
            const bool active =
                !ends && (reached(clocks.silenceSince, limit) || raisedNow(TAlarmKind::Silence, channel.name));
            if (limit > 0)
                wanted[{TAlarmKind::Silence, channel.name}] = {active, "Нет передач " + Number(limit) + " мин"};
        }
        // open: one VOX recording, files split by size or length included
        {
            const int32_t limit = channel.openMinutes;
            run(clocks.openSince, !channel.recording || channel.manual || channel.deviceDown || limit <= 0, started);
            const bool ends = !channel.recording || channel.manual || started || limit <= 0;
            const bool active =
                !ends && (reached(clocks.openSince, limit) || raisedNow(TAlarmKind::Open, channel.name));
            if (limit > 0)
                wanted[{TAlarmKind::Open, channel.name}] = {
                    active, "Запись идёт без перерыва " + Number(limit) + " мин"};
        }
        // dead: blocks measured and none above the floor; ended by one loud block
        {
            const int32_t limit = channel.deadMinutes;
            run(clocks.deadSince, !moving || channel.deviceDown || limit <= 0, loud);
            const bool ends = loud || limit <= 0;
            const bool active =
                !ends && (reached(clocks.deadSince, limit) || raisedNow(TAlarmKind::Dead, channel.name));
            if (limit > 0)
                wanted[{TAlarmKind::Dead, channel.name}] = {active, "Нет сигнала на входе " + Number(limit) + " мин"};
        }
        if (settings.enable && settings.writeErrorAlarm)
            wanted[{TAlarmKind::WriteError, channel.name}] = {!channel.lastError.empty() && !channel.recording,
                                                               "Ошибка записи: " + channel.lastError};
        seen[channel.id] = std::move(clocks);
    }
    channels_ = std::move(seen);

    // ---- the devices
    std::map<std::string, TDeviceClocks> devices;
    for (const TAlarmDeviceInput& device : inputs.devices) {
        const auto found = devices_.find(device.name);
        const bool first = found == devices_.end();
        TDeviceClocks clocks = first ? TDeviceClocks{} : found->second;
        if (!device.down || first || !clocks.down)
            clocks.downSince = nowMs;
        clocks.down = device.down;
        const bool rose = !first && device.overruns > clocks.overruns;
        clocks.overruns = device.overruns;
        if (rose || device.overrunning || clocks.overrunning)
            clocks.lastOverrunMs = nowMs;
        clocks.overrunning = device.overrunning;
        if (settings.enable) {
            const int64_t limitMs = static_cast<int64_t>(std::max(settings.deviceLostSeconds, 1)) * 1000;
            wanted[{TAlarmKind::DeviceLost, device.name}] = {
                device.down && nowMs - clocks.downSince >= limitMs,
                "Устройство недоступно дольше " + Number(settings.deviceLostSeconds) + " с"};
            if (settings.overrunAlarm) {
                const bool active =
                    rose || (raisedNow(TAlarmKind::Overrun, device.name) &&
                             (device.overrunning || nowMs - clocks.lastOverrunMs < kOverrunQuietMs));
                wanted[{TAlarmKind::Overrun, device.name}] = {active, "Переполнение буфера захвата"};
            }
        }
        devices[device.name] = clocks;
    }
    devices_ = std::move(devices);

    // ---- storage
    if (settings.enable) {
        if (settings.freeMB > 0)
            for (const TFreeSpaceReading& reading : inputs.space)
                wanted[{TAlarmKind::LowSpace, reading.path}] = {
                    reading.freeBytes < static_cast<uint64_t>(settings.freeMB) * kMiB,
                    "Свободно меньше " + Number(settings.freeMB) + " МБ"};
        if (settings.retentionAlarm) {
            const std::string text = "Очистка не может освободить " + Number(inputs.minFreeMB) + " МБ";
            for (const TFreeSpaceReading& reading : inputs.space)
                wanted[{TAlarmKind::Retention, reading.path}] = {false, text};
            for (const std::string& folder : inputs.retentionShort)
                wanted[{TAlarmKind::Retention, folder}] = {true, text};
        }
        if (settings.indexAlarm && (inputs.indexDown || !inputs.indexTarget.empty())) {
            const std::string subject = inputs.indexDown ? *inputs.indexDown : inputs.indexTarget;
            wanted[{TAlarmKind::IndexDown, subject}] = {inputs.indexDown.has_value(), "Индекс записей недоступен"};
        }
    }

    // ---- the edges: first the clears, then the raises, each in a fixed order
    for (auto it = raised_.begin(); it != raised_.end();) {
        const auto want = wanted.find(it->first);
        if (want == wanted.end() || !want->second.active) {
            book_.Clear(it->first.first, it->first.second);
            it = raised_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<TAlarmWatched> watched;
    for (const auto& [key, want] : wanted) {
        watched.push_back({key.first, key.second, want.active});
        if (!want.active || raised_.contains(key))
            continue;
        raised_[key] = true;
        book_.Raise({key.first, key.second, want.text, wallNow, false});
    }
    book_.SetWatched(std::move(watched));
}
