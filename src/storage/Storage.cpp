#include "storage/Storage.h"

TRetentionRules RetentionRulesOf(const TConf& conf)
{
    TRetentionRules rules;
    rules.keepDays = conf.storage.keepDays;
    rules.minFreeMB = conf.storage.minFreeMB;
    for (const auto& channel : conf.channels)
        rules.channels.push_back(
            {channel->name, channel->deviceName, channel->path, {channel->prefix, channel->suffix, channel->addDate}});
    return rules;
}

TStorage::TStorage(TConf& conf, TStorageOptions options)
    : conf_(conf),
      commands_(
          [this] {
              TLockGuard guard(conf_.confLock);
              return conf_.storage.onFinished;
          },
          options.commandLimits),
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
          std::move(options.retention), options.keeperInterval),
      // Only queues: the hub calls it on the recorder's thread under its lock.
      subscription_([this](const TRecordingEvent& event) {
          callLog_.Add(event);
          commands_.Add(event);
      })
{
}

TStorage::~TStorage() = default;
