#include "recording/RecChannel.h"

#include "recording/LevelMeter.h"
#include "recording/Mp3Encoder.h"

#include "platform/EventLog.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace {

// The level meter's floor: a block at it holds not even receiver noise.
constexpr int32_t kFloorDb = -60;

std::tm LocalNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

} // namespace

TRecChannel::TRecChannel() : clock(LocalNow) {}

TRecChannel::~TRecChannel()
{
    // Destruction must not throw; the channel set stops recorders itself
    // and reports their errors, so this only catches what is left.
    try {
        StopRecording();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error: recording could not be finished" << std::endl;
    }
}

const TSampleRing& TRecChannel::Ring() const
{
    // Any side but the left one is the right one, so that a hand-edited
    // setting cannot reach past the device's two rings.
    return device->rings[conf->stereoChan == 0 ? 0 : 1];
}

uint32_t TRecChannel::BlockSamples() const
{
    return static_cast<uint32_t>(static_cast<uint64_t>(conf->blockMs) *
                                 static_cast<uint32_t>(device->sampleRate) / 1000);
}

int32_t TRecChannel::Mp3OutputRate(int32_t bitRate, int32_t inputRate)
{
    return TMp3Encoder::OutputRate(bitRate, inputRate);
}

bool TRecChannel::Bind()
{
    recording = false;
    switch_.Rebind();
    file_.NewRun();
    const int32_t index = devices != nullptr ? devices->IndexOfName(conf->deviceName) : -1;
    if (index == -1) {
        device = nullptr;
        deviceReady = false;
        voxEnabled = false;
        manualRec = false;
        return false;
    }
    voxEnabled = conf->recVox;
    device = devices->ItemAt(index);
    readPos = Ring().WritePosition();
    readCount_ = Ring().Appended();
    if (!device->ready || device->sampleRate <= 0) {
        deviceReady = false;
        voxEnabled = false;
        manualRec = false;
        return false;
    }
    deviceReady = true;
    return true;
}

uint32_t TRecChannel::PendingSamples() const
{
    if (device == nullptr || conf == nullptr)
        return 0;
    return TSampleRing::Distance(readPos, Ring().WritePosition());
}

uint32_t TRecChannel::PendingMs() const
{
    if (device == nullptr || device->sampleRate <= 0)
        return 0;
    return static_cast<uint32_t>(DivRoundHalfEven(static_cast<uint64_t>(PendingSamples()) * 1000,
                                                  static_cast<uint64_t>(device->sampleRate)));
}

uint32_t TRecChannel::OverrunGuard(int32_t sampleRate)
{
    return std::min<uint32_t>(static_cast<uint32_t>(std::max<int32_t>(sampleRate, 0)), kRingSamples / 8);
}

void TRecChannel::Tick()
{
    if (!deviceReady || device == nullptr || conf == nullptr)
        return;
    // Before anything else: the pending count below is taken modulo the
    // ring and says nothing true of a recorder a ring behind.
    SkipOverwritten();
    if (PendingMs() <= conf->blockMs) {
        device->overrunning = false; // caught up: an overrun from now on is a new one
        return; // more than one block's time must be waiting
    }
    ProcessBlock();
}

void TRecChannel::Drain()
{
    if (!deviceReady || device == nullptr || conf == nullptr)
        return;
    SkipOverwritten();
    while (deviceReady && device != nullptr && conf != nullptr && BlockSamples() > 0 &&
           PendingSamples() >= BlockSamples())
        ProcessBlock();
}

void TRecChannel::SkipOverwritten()
{
    const TSampleRing& ring = Ring();
    const uint64_t appended = ring.Appended();
    const uint32_t guard = OverrunGuard(device->sampleRate);
    // A count below the recorder's own comes of a write index set by hand,
    // not of a capture side ahead.
    if (appended <= readCount_ || appended - readCount_ <= kRingSamples - guard)
        return;
    const uint32_t keep = OverrunKeep(device->sampleRate);
    const uint64_t lost = appended - readCount_ - keep;
    readPos = TSampleRing::Back(ring.WritePosition(), keep);
    blockEnd = readPos;
    readCount_ = appended - keep;
    if (!device->overrunning) {
        device->overrunning = true;
        ++device->overruns;
        const uint64_t rate = std::max<uint32_t>(device->sampleRate, 1);
        const uint64_t tenths = (lost * 10 + rate / 2) / rate;
        LogEvent(TLogLevel::Warning, "Capture ring overrun on " + device->name + ": " +
                                         std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
                                         " s of sound lost");
    }
    StopRecording();
}

void TRecChannel::ProcessBlock()
{
    const uint32_t blockSamples = BlockSamples();
    blockEnd = TSampleRing::Advance(readPos, blockSamples);
    levelDb = BlockLevelDb(Ring().Read(readPos, blockSamples));
    ++blocks;
    if (levelDb > kFloorDb)
        ++loudBlocks;

    TVoxSettings settings;
    settings.level = conf->level;
    settings.timeOn = conf->timeOn;
    settings.timeOff = conf->timeOff;
    settings.removeSilence = conf->removeSilence;
    settings.blockSamples = blockSamples;
    if (conf->preRecTime != 0) {
        const uint32_t rate = static_cast<uint32_t>(device->sampleRate);
        const uint64_t wanted = static_cast<uint64_t>(conf->preRecTime) * rate / 1000;
        // The pre-record is what the ring still holds behind the samples not
        // yet read (this block among them), less a second for the block the
        // capture side may be writing over the oldest slots right now.
        const uint64_t pending = TSampleRing::Distance(readPos, Ring().WritePosition());
        const uint64_t room = kRingSamples > pending + rate ? kRingSamples - pending - rate : 0;
        settings.preRecordSamples = static_cast<uint32_t>(std::min(wanted, room));
    }
    const TVoxStep step = switch_.Step(levelDb, settings, voxEnabled, manualRec);
    recording = switch_.Recording();

    // The block is consumed even when writing it fails, so that a failing
    // file does not hold the channel on the same block.
    const TFileResult result = CarryOut(step, blockSamples);
    readPos = blockEnd;
    readCount_ += blockSamples;
    if (!result.Ok())
        Failed(result);
}

TFileResult TRecChannel::CarryOut(const TVoxStep& step, uint32_t blockSamples)
{
    const TSampleRing& ring = Ring();
    TFileResult result;
    switch (step.action) {
    case TVoxAction::Start: {
        std::tm now = clock ? clock() : LocalNow();
        result = file_.Start(*conf, device->sampleRate, now);
        announced_ = false;
        startTime_ = std::mktime(&now);
        recordingStartTime_ = startTime_;
        peakDb_ = levelDb;
        recordingSamples_ = 0;
        recordingId_ = NewRecordingId();
        part_ = 1;
        // The pre-record is the sound right before the block.
        if (result.Ok() && step.before != 0)
            result = Write(ring.Read(TSampleRing::Back(readPos, step.before), step.before));
        if (result.Ok())
            result = Write(ring.Read(readPos, blockSamples));
        break;
    }
    case TVoxAction::Write:
    case TVoxAction::WriteHeldBack:
        // The blocks held back lie right before this one.
        result = Write(ring.Read(TSampleRing::Back(readPos, step.before), step.before + blockSamples));
        break;
    case TVoxAction::Idle:
    case TVoxAction::Wait:
    case TVoxAction::HoldBack:
        break;
    }
    if (file_.IsOpen())
        peakDb_ = std::max<int32_t>(peakDb_, levelDb);
    if (result.Ok() && step.action == TVoxAction::Start) {
        ++starts;
        if (!announced_)
            Announce("started");
    }
    if (result.Ok() && step.finish)
        result = FinishFile();
    if (step.action == TVoxAction::Start || step.finish || !result.Ok())
        fileName = file_.FileName();
    if (step.action == TVoxAction::Start && result.Ok() && !file_.Notice().empty())
        notice = file_.Notice();
    return result;
}

TFileResult TRecChannel::Write(const TRingSpans& spans)
{
    TFileResult result = Write(spans.first);
    if (result.Ok() && !spans.second.empty())
        result = Write(spans.second);
    return result;
}

TFileResult TRecChannel::Write(std::span<const int16_t> samples)
{
    const bool switchedOn = voxEnabled || manualRec;
    // A full file ends only when more sound comes, so that a recording that
    // stops right at the limit leaves no empty file behind.
    while (!samples.empty()) {
        if (file_.Room() == 0) {
            const TFileResult result = NextFile();
            if (!result.Ok())
                return result;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(samples.size(), file_.Room()));
        const TFileResult result = file_.Write(samples.first(n), switchedOn);
        if (!result.Ok())
            return result;
        recordingSamples_ += n;
        samples = samples.subspan(n);
    }
    return {};
}

TFileResult TRecChannel::NextFile()
{
    // Named for the recording's start plus the sound in its files so far,
    // counted in samples rather than read from the clock: the files of a
    // recording follow one another without a gap, each starting where the
    // one before ends (its start plus its seconds), the pre-record counted
    // as part of the first.
    const uint64_t rate = std::max<uint32_t>(file_.SampleRate(), 1);
    const std::time_t start = recordingStartTime_ + static_cast<std::time_t>(recordingSamples_ / rate);
    peakDb_ = std::max<int32_t>(peakDb_, levelDb);
    // A file can fill up within its first block (a pre-record longer than
    // the limit); it is told of before it is finished.
    if (!announced_)
        Announce("started");
    TFileResult result = FinishFile(true);
    if (!result.Ok())
        return result;
    std::tm now{};
    localtime_r(&start, &now);
    result = file_.Continue(now);
    ++part_;
    announced_ = false;
    startTime_ = start;
    peakDb_ = levelDb;
    fileName = file_.FileName();
    if (!result.Ok())
        return result;
    Announce("continued");
    return result;
}

void TRecChannel::Announce(const char* how)
{
    LogEvent(TLogLevel::Info, std::string("Recording ") + how + ": channel \"" + conf->name + "\", " + file_.FileName());
    RecordingEvents().Publish(Event(TRecordingEventKind::Started));
    announced_ = true;
}

void TRecChannel::Failed(const TFileResult& result)
{
    switch_.FileFailed(result.failure == TFileFailure::Retry);
    recording = false;
    if (result.failure == TFileFailure::SwitchOff) {
        voxEnabled = false;
        manualRec = false;
    }
    if (result.report)
        throw std::runtime_error(result.message);
}

TFileResult TRecChannel::FinishFile(bool goesOn)
{
    const TFileResult result = goesOn ? file_.FinishPart() : file_.Finish();
    if (!result.Ok())
        return result; // told by whoever reports the failure
    const auto seconds = [](uint64_t tenths) {
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    };
    const uint64_t rate = std::max<uint32_t>(file_.SampleRate(), 1);
    const std::string what = "channel \"" + conf->name + "\", " + file_.FileName() + ", " +
                             seconds((file_.Samples() * 10 + rate / 2) / rate);
    if (file_.DeletedAsShort())
        LogEvent(TLogLevel::Info, "Recording deleted as too short: " + what + " (minimum " +
                                      seconds(conf->minDuration) + ")");
    else
        LogEvent(TLogLevel::Info, "Recording finished: " + what);
    RecordingEvents().Publish(
        Event(file_.DeletedAsShort() ? TRecordingEventKind::DeletedShort : TRecordingEventKind::Finished));
    return result;
}

TRecordingEvent TRecChannel::Event(TRecordingEventKind kind) const
{
    TRecordingEvent event;
    event.kind = kind;
    event.channel = conf->name;
    event.file = file_.FileName();
    event.device = conf->deviceName;
    event.info = conf->info;
    event.start = startTime_;
    event.end = startTime_;
    event.mp3 = file_.IsMp3();
    event.bitRate = static_cast<int32_t>(file_.BitRate());
    event.sampleRate = static_cast<int32_t>(file_.FileSampleRate());
    event.side = conf->stereoChan;
    event.recordingId = recordingId_;
    event.part = part_;
    if (kind != TRecordingEventKind::Started) {
        const uint32_t rate = std::max<uint32_t>(file_.SampleRate(), 1);
        event.seconds = static_cast<double>(file_.Samples()) / rate;
        event.end = startTime_ + static_cast<std::time_t>(file_.Samples() / rate);
        event.peakDb = peakDb_;
    }
    return event;
}

void TRecChannel::StopRecording()
{
    if (!recording)
        return;
    const TFileResult result = FinishFile();
    fileName = file_.FileName();
    if (!result.Ok()) {
        Failed(result);
        return;
    }
    switch_.Stopped();
    recording = false;
}
