// One channel's row on the main window: name and info text, the level band
// with the threshold slider, and the REC, VOX and SET buttons; left of the
// name a mark while the channel has an active alarm; under the name the
// recording's time so far, or when the last one started. Beyond what it
// last wrote into its labels and hints, the row keeps only the levels of the
// last second (the held peak) and when recordings started, as it saw them;
// Refresh copies the recorder's state into the controls on every tick.
#pragma once

#include "channels/ChannelsObjects.h"

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class TAlarmBook;
class TSelTrackBar;
class TRecChannel;
class TConf;

class TChannelIndicator : public QObject, public TChannelRow {
    Q_OBJECT
public:
    // `conf` holds the channel's record and outlives the row, and so does
    // `alarms` when given: the row then marks the channel's active alarms.
    TChannelIndicator(QWidget* panel, TRecChannel* recChannel, int index, TConf& conf,
                      const TAlarmBook* alarms = nullptr);
    ~TChannelIndicator() override;

    TChannelIndicator(const TChannelIndicator&) = delete;
    TChannelIndicator& operator=(const TChannelIndicator&) = delete;

    QWidget* panel;          // not owned
    int index;
    TRecChannel* recChannel; // not owned

    QLabel* LabelAlarm = nullptr; // "●": red while an alarm is unacknowledged, grey once all are
    QLabel* LabelName = nullptr; // its hint: the full name and info, the alarms, a past outage
    QLabel* LabelInfo = nullptr;
    QLabel* LabelTime = nullptr; // the recording's time so far, or when the last one started
    TSelTrackBar* TrackBarLevel = nullptr;
    QPushButton* ButtonRec = nullptr;
    QLabel* LabelLevel = nullptr;
    QLabel* LabelThreshold = nullptr;
    QPushButton* ButtonSet = nullptr;
    QWidget* PaintBoxFrame = nullptr;
    QPushButton* ButtonVox = nullptr;

    void Refresh() override;
    void ShowOutage(const std::string& text) override;
    void FollowRow(TChannelRow& previous) override;

    // The local time; tests pin it.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };

    void PaintBoxFramePaint();
    void TrackBarLevelChange();
    void ButtonRecClick();
    void ButtonVoxClick();
    void ButtonSetClick();

    static const char* const kErrorHint;
    // REC's hint on a channel that has no device chosen yet.
    static const char* const kNoDeviceHint;
    // How long a peak stays marked on the level band.
    static constexpr qint64 kPeakHoldMs = 1000;
    static const QColor kAlarmColor;
    static const QColor kAcknowledgedColor;

protected:
    // Keeps the slider stretched and the right-hand controls at their
    // distance from the panel's right edge.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ApplyAnchors();
    // The mark and the hints, when the book, the channel's name or info, or
    // the outage changed since they were made.
    void RefreshHints();
    // The level band's colour and peak mark, and the time label.
    void RefreshLevel(bool ready, int level, int threshold);
    void RefreshTime();

    TConf& conf_;
    const TAlarmBook* alarms_;
    int designWidth_; // panel width when the row was made
    QRect sliderRect_, levelRect_, thresholdRect_, recRect_, voxRect_, setRect_;
    // ButtonSetClick runs a nested event loop (the dialog), in which a tick
    // may destroy this row. The row then leaves its controls to the handler,
    // which frees them once it has unwound.
    struct THandlerState {
        bool alive = true;
        int depth = 0;
        std::vector<QPointer<QWidget>> orphans;
    };
    std::shared_ptr<THandlerState> state_;
    // What Refresh last wrote into the labels and REC's hint (only it
    // writes them); `fault` is the device fault the hint was made from.
    struct TShown {
        bool texts = false;
        std::string name, info;
        std::optional<int> level, threshold;
        std::optional<std::string> fault;
        bool noDevice = false;
        std::string outage;
        bool hints = false; // the name's hint is made
        QString time;
        // The book's generation and the name the mark was made for.
        std::optional<uint64_t> alarmGeneration;
        std::string alarmName;
    };
    TShown shown_;
    std::string outage_;
    // Levels of the last kPeakHoldMs, oldest first, by the clock's ms.
    std::deque<std::pair<qint64, int>> recentLevels_;
    // When the recording in progress started, as this row first saw it,
    // and when the last one did.
    std::optional<QDateTime> startedAt_, lastStartedAt_;
};

// Opens the channel dialog of the last row of `channels`, as for a channel
// just added; nothing without rows.
void OpenNewChannelDialog(TChannelsObjects& channels);
