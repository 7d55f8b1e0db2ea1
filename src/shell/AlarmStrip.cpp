/*
 * Keeps a strip of alarm lines in step with the alarm book. Refresh reads the book's generation
 * and, only when it differs from the one last shown, hands the active alarms to Show. Show reuses
 * the line of an alarm with the same kind and subject, makes lines for new ones, and deletes lines
 * whose alarm is gone. Each line's button calls Acknowledge through Guarded, which tells the book
 * and refreshes at once. The strip's height follows the number of lines up to kMostLines, and the
 * strip hides when none remain.
 */
#include "shell/AlarmStrip.h"

#include "alarms/AlarmBook.h"
#include "ui/ErrorBox.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <algorithm>

namespace {

const QColor kStripColor(255, 232, 232);
const QColor kActiveColor(159, 0, 0);
const QColor kAcknowledgedColor(128, 128, 128);

// Leaves the palette alone when the colour is already set, so a refresh that changes nothing sets
// no palette.
void SetTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    if (palette.color(QPalette::WindowText) == color)
        return;
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

TAlarmStrip::TAlarmStrip(TAlarmBook* book, QWidget* parent) : QWidget(parent), book_(book)
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kStripColor);
    setPalette(palette);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    // Neither the viewport nor the content fills its background, so the strip's own colour shows
    // behind the lines.
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setAutoFillBackground(false);
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(0, 1, 0, 1);
    column_->setSpacing(0);
    scroll_->setWidget(content_);
    outer->addWidget(scroll_);
    // Stays hidden until Show finds an alarm; without a book, Refresh returns before Show and the
    // strip never appears.
    setVisible(false);
}

QString TAlarmStrip::LineText(const TAlarm& alarm)
{
    // `since` is read as seconds since the epoch and shown in local time, 24-hour.
    const QString time = QDateTime::fromSecsSinceEpoch(alarm.since).toString(QStringLiteral("hh:mm"));
    const QString text = QString::fromStdString(alarm.text);
    if (alarm.subject.empty())
        return time + QStringLiteral("  ") + text;
    return time + QStringLiteral("  ") + QString::fromStdString(alarm.subject) + QStringLiteral(": ") + text;
}

void TAlarmStrip::Refresh()
{
    if (!book_)
        return;
    // The generation first: an edge between the two reads shows at the
    // next look.
    const uint64_t generation = book_->Generation();
    // shownGeneration_ starts empty, so the first Refresh always reaches Show, even for an empty
    // book.
    if (shownGeneration_ == generation)
        return;
    shownGeneration_ = generation;
    Show(book_->Active());
}

TAlarmStrip::TLine TAlarmStrip::MakeLine(const TAlarm& alarm)
{
    TLine line;
    line.kind = alarm.kind;
    line.subject = alarm.subject;
    line.box = new QWidget(content_);
    auto* row = new QHBoxLayout(line.box);
    row->setContentsMargins(6, 1, 4, 1);
    row->setSpacing(6);
    line.LabelText = new QLabel(line.box);
    line.LabelText->setTextFormat(Qt::PlainText); // the subject and text are the program's users'
    line.LabelText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(line.LabelText, 1);
    line.ButtonAcknowledge = new QPushButton(QStringLiteral("Подтвердить"), line.box);
    line.ButtonAcknowledge->setAutoDefault(false);
    line.ButtonAcknowledge->setToolTip(QStringLiteral("Тревога замечена; строка остаётся, пока причина не исчезнет"));
    // Hidden once acknowledged, its room kept: every line is as high as
    // the others, which the strip's height counts on.
    QSizePolicy buttonPolicy = line.ButtonAcknowledge->sizePolicy();
    buttonPolicy.setRetainSizeWhenHidden(true);
    line.ButtonAcknowledge->setSizePolicy(buttonPolicy);
    row->addWidget(line.ButtonAcknowledge);
    // Kind and subject are captured by value: the line itself is copied into lines_, and the alarm
    // vector is gone by the time of a click.
    const TAlarmKind kind = alarm.kind;
    const std::string subject = alarm.subject;
    connect(line.ButtonAcknowledge, &QPushButton::clicked, this,
            [this, kind, subject] { Guarded([&] { Acknowledge(kind, subject); }); });
    return line;
}

void TAlarmStrip::Show(const std::vector<TAlarm>& alarms)
{
    std::vector<TLine> next;
    next.reserve(alarms.size());
    for (const TAlarm& alarm : alarms) {
        // A line matches on kind and subject together. Erasing the match from lines_ means a
        // second alarm with the same pair gets a new line instead of sharing one.
        const auto same = [&](const TLine& line) { return line.kind == alarm.kind && line.subject == alarm.subject; };
        const auto it = std::find_if(lines_.begin(), lines_.end(), same);
        if (it != lines_.end()) {
            next.push_back(*it);
            lines_.erase(it);
        } else {
            next.push_back(MakeLine(alarm));
        }
        TLine& line = next.back();
        const QString text = LineText(alarm);
        if (line.LabelText->text() != text)
            line.LabelText->setText(text);
        line.LabelText->setToolTip(
            QStringLiteral("С ")
            + QDateTime::fromSecsSinceEpoch(alarm.since).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
        SetTextColor(line.LabelText, alarm.acknowledged ? kAcknowledgedColor : kActiveColor);
        QFont font = line.LabelText->font();
        font.setBold(!alarm.acknowledged);
        line.LabelText->setFont(font);
        line.ButtonAcknowledge->setVisible(!alarm.acknowledged);
    }
    // What is left has cleared. Deleted later: the click that led here may
    // still be on its way out of one of these buttons.
    for (TLine& gone : lines_) {
        gone.box->hide();
        column_->removeWidget(gone.box);
        gone.box->deleteLater();
    }
    lines_ = std::move(next);
    // Removing and re-adding every box puts them in the layout in the alarms' order, so kept lines
    // move to where the book now lists them.
    for (const TLine& line : lines_) {
        column_->removeWidget(line.box);
        column_->addWidget(line.box);
        line.box->show();
    }

    if (lines_.empty()) {
        setVisible(false);
        return;
    }
    const int lineHeight = lines_.front().box->sizeHint().height();
    const int shown = std::min<int>(static_cast<int>(lines_.size()), kMostLines);
    scroll_->setVerticalScrollBarPolicy(static_cast<int>(lines_.size()) > kMostLines ? Qt::ScrollBarAlwaysOn
                                                                                      : Qt::ScrollBarAlwaysOff);
    scroll_->setFixedHeight(shown * lineHeight + 2);
    setVisible(true);
}

void TAlarmStrip::Acknowledge(TAlarmKind kind, const std::string& subject)
{
    if (!book_)
        return;
    book_->Acknowledge(kind, subject, "window");
    // The change shows as soon as the book's generation moves, without waiting for the next look.
    Refresh();
}
