// The main window's status bar: what an operator checks at a glance. Free
// space on each file system the channels record to (red under the alarm
// limit, or under 1 GB when none is set), the recordings kept today, the
// remote-control clients and web users, the remote listener's state, and a
// button with the number of active alarms. Refreshed from the heartbeat at
// most once a second; a label is touched only when its text changed.
#pragma once

#include "recording/RecordingEvents.h"

#include <QStatusBar>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QLabel;
class QPushButton;
class TFreeSpaceProbe;
class TProgram;
struct TFreeSpaceReading;

class TStatusBar : public QStatusBar {
    Q_OBJECT
public:
    // `program` outlives the bar.
    explicit TStatusBar(TProgram& program, QWidget* parent = nullptr);
    ~TStatusBar() override;

    // From the heartbeat: a Refresh once a second has passed since the last.
    void Tick();
    // Reads everything now.
    void Refresh();

    // The probe whose readings are shown; the program's own while none is set.
    void UseFreeSpaceProbe(const TFreeSpaceProbe* probe) { probe_ = probe; }

    // One label per file system, in the probe's order.
    std::vector<QLabel*> LabelsFree;
    QLabel* LabelToday;
    QLabel* LabelClients;
    QLabel* LabelRemote;
    QPushButton* ButtonAlarms;

    // "Свободно: Records 12,3 ГБ": the folder's last name, GB with a
    // decimal comma, MB under 1 GB.
    static QString FreeSpaceText(const TFreeSpaceReading& reading);
    // Whether `freeBytes` is below the alarm limit (MB), or 1 GB without one.
    static bool FreeSpaceLow(uint64_t freeBytes, int32_t limitMB);
    // "Удалённое управление: порт 5000, все адреса" / "…: порт 5000,
    // 127.0.0.1" / "Удалённое управление: выключено".
    static QString RemoteText(bool listening, uint16_t port, const std::string& bindAddress);
    // "Клиенты: N", with ", веб: M" when the web server runs.
    static QString ClientsText(int32_t remote, std::optional<std::size_t> web);

signals:
    // The alarm button was clicked.
    void alarmsClicked();

private:
    void RefreshFreeSpace();
    void RefreshToday();
    void OnRecordingEvent(const TRecordingEvent& event);
    // Once the program keeps a call index: today's kept recordings of this
    // station from before the bar was made, counted on a thread of its own.
    void StartSeed();
    static void SetText(QLabel* label, const QString& text);

    TProgram& program_;
    const TFreeSpaceProbe* probe_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> lastRefresh_;

    // Recordings kept since local midnight `dayStart_`; written by the hub's
    // publishers on any thread.
    std::mutex todayMutex_;
    std::time_t dayStart_ = 0;
    int todayCount_ = 0;
    const std::time_t madeAt_;
    bool seedStarted_ = false;
    std::thread seedThread_;
    TRecordingEventSubscription subscription_;
};
