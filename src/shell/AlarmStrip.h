// The alarm strip under the main window's menu: one line per active alarm,
// the oldest first, "hh:mm  subject: text", each with a button that
// acknowledges it. An acknowledged alarm stays on the strip in grey until it
// clears by itself. The strip is hidden while there is no alarm, so that the
// window looks as it always did.
#pragma once

#include "alarms/Alarm.h"

#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class TAlarmBook;

class TAlarmStrip : public QWidget {
    Q_OBJECT
public:
    // `book` outlives the strip; without one the strip stays hidden.
    explicit TAlarmStrip(TAlarmBook* book, QWidget* parent = nullptr);

    // Shows the book's alarms when they changed since the last look; an
    // unchanged book costs one atomic read.
    void Refresh();

    // One line of the strip.
    struct TLine {
        TAlarmKind kind{};
        std::string subject;
        QWidget* box = nullptr;
        QLabel* LabelText = nullptr;
        QPushButton* ButtonAcknowledge = nullptr;
    };
    // The lines shown, in the strip's order.
    const std::vector<TLine>& Lines() const { return lines_; }

    // "hh:mm  subject: text" (without the subject when there is none, as for
    // the call index), the time local.
    static QString LineText(const TAlarm& alarm);

    // At most this many lines show at once; the strip scrolls beyond them,
    // so that the channels keep their room.
    static constexpr int kMostLines = 4;

private:
    void Show(const std::vector<TAlarm>& alarms);
    TLine MakeLine(const TAlarm& alarm);
    void Acknowledge(TAlarmKind kind, const std::string& subject);

    TAlarmBook* book_;
    std::optional<uint64_t> shownGeneration_;
    std::vector<TLine> lines_;
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* column_;
};
