/*
 * Builds the storage side from the configuration. The index writer is made first, from settings
 * read under the configuration's lock. The finished and alarm commands, the call log and the
 * keeper each get a function that reads their part of the configuration under that lock whenever
 * they work. The subscription hands each recording event to the log, both command queues and, when
 * present, the index. StartReconcile gives the index the same channel list the keeper uses.
 */
#include "storage/Storage.h"

#include <filesystem>

namespace {

std::unique_ptr<TCallIndexWriter> MakeIndexWriter(TConf& conf, TStorageOptions& options)
{
    TCallIndexSettings settings;
    {
        TLockGuard guard(conf.confLock);
        // Returning here releases the guard. With the index off, IndexWriter() gives nullptr and
        // StartReconcile does nothing.
        if (!conf.storage.index)
            return nullptr;
        std::error_code error;
        const std::string workDir =
            options.workDir.empty() ? std::filesystem::current_path(error).string() : options.workDir;
        settings = CallIndexSettingsOf(conf, workDir);
    }
    // The test hook runs after the lock is released, on settings already taken from the
    // configuration.
    if (options.indexSettings)
        options.indexSettings(settings);
    return std::make_unique<TCallIndexWriter>(std::move(settings), std::move(options.indexReport));
}

// The keeper's retention asks the writer, which outlives it, about holds.
TRetention WithHolds(TRetention retention, TCallIndexWriter* writer)
{
    // A retention that brings its own isProtected keeps it. The captured pointer stays valid
    // because index_ is declared before keeper_, so it is destroyed after it.
    if (writer != nullptr && !retention.isProtected)
        retention.isProtected = [writer](const std::string& file) { return writer->IsProtected(file); };
    return retention;
}

TCommandLimits AlarmLimits(TCommandLimits limits)
{
    // One alarm command at a time keeps a raise's command ahead of its clear's; a limit of 4, for
    // example, becomes 1.
    limits.maxRunning = 1;
    return limits;
}

} // namespace

TRetentionRules RetentionRulesOf(const TConf& conf)
{
    TRetentionRules rules;
    rules.keepDays = conf.storage.keepDays;
    rules.minFreeMB = conf.storage.minFreeMB;
    // One rule per channel in the configuration's order: name, device, folder, naming (prefix,
    // suffix, date), side and info.
    for (const auto& channel : conf.channels)
        rules.channels.push_back(
            {channel->name, channel->deviceName, channel->path, {channel->prefix, channel->suffix, channel->addDate},
             channel->stereoChan, channel->info});
    return rules;
}

TStorage::TStorage(TConf& conf, TStorageOptions options)
    : conf_(conf),
      index_(MakeIndexWriter(conf, options)),
      commands_(
          [this] {
              TLockGuard guard(conf_.confLock);
              return conf_.storage.onFinished;
          },
          options.commandLimits),
      alarmCommands_(
          [this] {
              TLockGuard guard(conf_.confLock);
              return conf_.alarms.onAlarm;
          },
          AlarmLimits(options.commandLimits), AlarmJob, AlarmCommandTexts()),
      callLog_([this]() -> std::optional<std::string> {
          TLockGuard guard(conf_.confLock);
          if (!conf_.storage.callLog)
              return std::nullopt;
          // Beside the first channel's folder as the settings file gives it:
          // a folder a remote client set at run time does not move the log.
          return CallLogFolder(conf_.storage.callLogPath, conf_.loadedFirstChannelPath);
      }),
      keeper_(
          [this] {
              TLockGuard guard(conf_.confLock);
              return RetentionRulesOf(conf_);
          },
          WithHolds(std::move(options.retention), index_.get()), options.keeperInterval),
      // Only queues: the hub calls it on the recorder's thread under its lock.
      subscription_([this](const TRecordingEvent& event) {
          callLog_.Add(event);
          commands_.Add(event);
          alarmCommands_.Add(event);
          if (index_)
              index_->Add(event);
      })
{
}

// The keeper, declared after the writer, stops before it.
TStorage::~TStorage() = default;

void TStorage::StartReconcile()
{
    if (!index_)
        return;
    std::vector<TKeptChannel> channels;
    {
        TLockGuard guard(conf_.confLock);
        // The channels are copied under the lock, so the reconcile thread never reads the
        // configuration itself.
        channels = RetentionRulesOf(conf_).channels;
    }
    index_->StartReconcile(std::move(channels));
}
