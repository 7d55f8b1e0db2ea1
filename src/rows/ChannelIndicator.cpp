#include "rows/ChannelIndicator.h"

#include "alarms/AlarmBook.h"

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "platform/NamedLock.h"
#include "recording/RecChannel.h"
#include "rows/ChannelDialog.h"
#include "ui/ErrorBox.h"
#include "ui/Widgets.h"
#include "rows/SelTrackBar.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <functional>
#include <vector>

const char* const TChannelIndicator::kErrorHint =
    "Ошибка инициализации устройства. Возможно устройтва нет в системе.";

const char* const TChannelIndicator::kNoDeviceHint = "Устройство не выбрано — откройте SET";

const QColor TChannelIndicator::kAlarmColor(255, 0, 0);
const QColor TChannelIndicator::kAcknowledgedColor(144, 144, 144);

namespace {

// The name's place, and the mark's beside it, which takes from the name's
// width while it shows.
constexpr int kNameLeft = 3;
constexpr int kNameWidth = 95;
constexpr int kMarkWidth = 11;
// The level and threshold numbers with their unit.
constexpr int kNumberWidth = 42;
// Shown for the numbers while the device is missing.
const QString kNoNumber = QStringLiteral("—");

// "4:07" under an hour, "1:04:07" past it.
QString Elapsed(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, sec = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(sec, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
}

QString Decibels(int value)
{
    return QStringLiteral("%1 дБ").arg(value);
}

const QColor kRecColor(159, 0, 0);
const QColor kErrColor(255, 0, 0);
const QColor kFrameColor(144, 144, 144);

// A transparent drawing surface over the whole panel.
class TPaintBox : public QWidget {
public:
    explicit TPaintBox(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAutoFillBackground(false);
    }
    std::function<void()> onPaint;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (onPaint)
            onPaint();
    }
};

void SetCaptionColor(QPushButton* button, const QColor& color)
{
    QPalette palette = button->palette();
    if (palette.color(QPalette::Active, QPalette::ButtonText) == color
        && palette.color(QPalette::Inactive, QPalette::ButtonText) == color)
        return;
    palette.setColor(QPalette::Active, QPalette::ButtonText, color);
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, color);
    button->setPalette(palette);
}

// REC and VOX show their pressed state plainly, since the whole point of a
// glance at the window is "is it recording?": a filled background, a heavy
// frame and bold text. The caption colours stay with the palette.
QString ToggleSheet(const QColor& pressedFill, const QColor& pressedFrame)
{
    return QStringLiteral("QPushButton { border: 1px solid rgb(150, 150, 150); border-radius: 3px;"
                          " background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1,"
                          " stop: 0 rgb(252, 252, 252), stop: 1 rgb(228, 228, 228)); padding: 0px; }"
                          " QPushButton:checked { border: 2px solid %1; background: %2; font-weight: bold; }")
        .arg(pressedFrame.name(), pressedFill.name());
}

QPushButton* MakeToggleButton(QWidget* panel, const QString& caption, const QRect& rect)
{
    auto* button = new QPushButton(caption, panel);
    button->setCheckable(true);
    // Reached by Tab, not taken by a click: the slider keeps the focus the
    // wheel depends on.
    button->setFocusPolicy(Qt::TabFocus);
    button->setAutoDefault(false);
    button->setGeometry(rect);
    button->show();
    return button;
}

// A label of fixed width, its text aligned within it; shown at once, as the
// panel is up already when rows are added.
QLabel* MakeRowLabel(QWidget* panel, const QString& text, int left, int top, int width, Qt::Alignment align)
{
    QLabel* label = MakeLabel(panel, text, left, top);
    label->setAlignment(align | Qt::AlignVCenter);
    label->resize(width, label->height());
    label->show();
    return label;
}

} // namespace

TChannelIndicator::TChannelIndicator(QWidget* panel, TRecChannel* recChannel, int index, TConf& conf,
                                     const TAlarmBook* alarms)
    : panel(panel), index(index), recChannel(recChannel), conf_(conf), alarms_(alarms),
      state_(std::make_shared<THandlerState>())
{
    const int y = index * 32;
    const int w = panel->width();
    designWidth_ = w;
    sliderRect_ = QRect(100, y + 5, w - 209 - kNumberWidth, 20);
    levelRect_ = QRect(w - 107 - kNumberWidth, y + 2, kNumberWidth, 0);
    thresholdRect_ = QRect(w - 107 - kNumberWidth, y + 17, kNumberWidth, 0);
    recRect_ = QRect(w - 104, y + 4, 33, 24);
    voxRect_ = QRect(w - 71, y + 4, 34, 24);
    setRect_ = QRect(w - 37, y + 4, 34, 24);

    LabelName = MakeRowLabel(panel, QString(), kNameLeft, y + 2, kNameWidth, Qt::AlignLeft);
    LabelInfo = MakeRowLabel(panel, QStringLiteral(" "), kNameLeft, y + 17, kNameWidth, Qt::AlignLeft);
    LabelTime = MakeRowLabel(panel, QString(), kNameLeft, y + 17, kNameWidth, Qt::AlignRight);
    LabelTime->hide();
    LabelAlarm = MakeRowLabel(panel, QStringLiteral("●"), kNameLeft, y + 2, kMarkWidth, Qt::AlignLeft);
    LabelAlarm->hide();

    auto* frame = new TPaintBox(panel);
    frame->onPaint = [this] { PaintBoxFramePaint(); };
    frame->setGeometry(panel->rect());
    frame->lower(); // behind every other control of the panel
    frame->show();
    PaintBoxFrame = frame;

    TrackBarLevel = new TSelTrackBar(panel);
    TrackBarLevel->setGeometry(sliderRect_);
    TrackBarLevel->setRange(-60, 0);
    TrackBarLevel->setTickInterval(3);
    TrackBarLevel->setTickPosition(QSlider::NoTicks);
    TrackBarLevel->setFocusPolicy(Qt::StrongFocus);
    TrackBarLevel->setSelStart(-60);
    TrackBarLevel->setSelEnd(-60);
    ConnectGuarded(TrackBarLevel, &QSlider::valueChanged, this, &TChannelIndicator::TrackBarLevelChange);
    // After the handler is attached: a stored threshold inside the range but
    // not 0 runs it once, which stores the limited value back and arms a save.
    TrackBarLevel->setValue(recChannel->conf->level);
    TrackBarLevel->show();

    LabelLevel =
        MakeRowLabel(panel, Decibels(0), levelRect_.x(), levelRect_.y(), kNumberWidth, Qt::AlignRight);
    LabelLevel->setToolTip(QStringLiteral("Уровень сигнала, дБ"));
    levelRect_.setHeight(LabelLevel->height());
    LabelThreshold =
        MakeRowLabel(panel, Decibels(0), thresholdRect_.x(), thresholdRect_.y(), kNumberWidth, Qt::AlignRight);
    LabelThreshold->setToolTip(QStringLiteral("Порог включения записи, дБ"));
    thresholdRect_.setHeight(LabelThreshold->height());

    ButtonRec = MakeToggleButton(panel, QStringLiteral("REC"), recRect_);
    SetCaptionColor(ButtonRec, kRecColor);
    ButtonRec->setStyleSheet(ToggleSheet(QColor(255, 176, 176), kRecColor));
    ConnectGuarded(ButtonRec, &QPushButton::clicked, this, &TChannelIndicator::ButtonRecClick);

    ButtonVox = MakeToggleButton(panel, QStringLiteral("VOX"), voxRect_);
    ButtonVox->setToolTip(QStringLiteral("Автоматическое включение записи по уровню сигнала"));
    ButtonVox->setStyleSheet(ToggleSheet(QColor(160, 220, 160), QColor(0, 110, 0)));
    ConnectGuarded(ButtonVox, &QPushButton::clicked, this, &TChannelIndicator::ButtonVoxClick);

    ButtonSet = MakeToggleButton(panel, QStringLiteral("SET"), setRect_);
    ConnectGuarded(ButtonSet, &QPushButton::clicked, this, &TChannelIndicator::ButtonSetClick);

    QWidget::setTabOrder(TrackBarLevel, ButtonRec);
    QWidget::setTabOrder(ButtonRec, ButtonVox);
    QWidget::setTabOrder(ButtonVox, ButtonSet);

    panel->installEventFilter(this);
    ApplyAnchors();
}

TChannelIndicator::~TChannelIndicator()
{
    state_->alive = false;
    panel->removeEventFilter(this);
    static_cast<TPaintBox*>(PaintBoxFrame)->onPaint = nullptr;
    QWidget* const controls[] = {ButtonSet,    ButtonVox,     ButtonRec, LabelThreshold, LabelLevel,
                                 TrackBarLevel, PaintBoxFrame, LabelTime, LabelInfo, LabelName, LabelAlarm};
    for (QWidget* control : controls) {
        if (state_->depth > 0) {
            // A handler of this row is still on the stack below a nested event
            // loop (the SET dialog); its button must outlive it. The handler
            // frees what is left once it unwinds.
            QObject::disconnect(control, nullptr, this, nullptr);
            control->hide();
            state_->orphans.emplace_back(control);
        } else {
            delete control;
        }
    }
}

void TChannelIndicator::Refresh()
{
    TConfChannel* conf = recChannel->conf;
    // Every 90 ms for every row: the labels are compared with what this row
    // last wrote into them, so that an unchanged row costs no text made.
    if (!shown_.texts || shown_.name != conf->name) {
        LabelName->setText(QString::fromStdString(conf->name));
        shown_.name = conf->name;
        shown_.hints = false;
    }
    if (!shown_.texts || shown_.info != conf->info) {
        LabelInfo->setText(QString::fromStdString(conf->info));
        shown_.info = conf->info;
        shown_.hints = false;
    }
    shown_.texts = true;
    RefreshHints();

    if (recChannel->deviceReady) {
        if (!TrackBarLevel->isEnabled())
            TrackBarLevel->setEnabled(true);
        if (!LabelName->isEnabled())
            LabelName->setEnabled(true);
        if (ButtonRec->text() == QLatin1String("ERR")) {
            ButtonRec->setText(QStringLiteral("REC"));
            ButtonRec->setToolTip(QString());
            shown_.fault.reset();
            SetCaptionColor(ButtonRec, kRecColor);
        }
        if (!ButtonVox->isEnabled())
            ButtonVox->setEnabled(true);
        ButtonVox->setChecked(recChannel->voxEnabled);
        const int level = recChannel->levelDb;
        if (shown_.level != level) {
            LabelLevel->setText(Decibels(level));
            shown_.level = level;
        }
        if (shown_.threshold != conf->level) {
            LabelThreshold->setText(Decibels(conf->level));
            shown_.threshold = conf->level;
        }
        TrackBarLevel->setSelEnd(level);
        RefreshLevel(true, level, conf->level);
        ButtonRec->setChecked(recChannel->recording || recChannel->manualRec);
    } else {
        LabelName->setEnabled(false);
        TrackBarLevel->setSelEnd(TrackBarLevel->minimum());
        RefreshLevel(false, TrackBarLevel->minimum(), conf->level);
        TrackBarLevel->setEnabled(false);
        if (shown_.level || shown_.threshold || LabelLevel->text() != kNoNumber) {
            LabelLevel->setText(kNoNumber);
            LabelThreshold->setText(kNoNumber);
            shown_.level.reset();
            shown_.threshold.reset();
        }
        ButtonRec->setText(QStringLiteral("ERR"));
        SetCaptionColor(ButtonRec, kErrColor);
        // A lost device says why. Its name is the user's text: escaped in an
        // explicit rich-text paragraph, so that markup in it shows as typed.
        // A device may stay away for months: the hint is made only when the
        // reason changes. A channel without a device says what it needs.
        const bool noDevice = conf->deviceName.empty();
        if (shown_.fault != recChannel->deviceFault || shown_.noDevice != noDevice) {
            QString hint;
            if (!recChannel->deviceFault.empty())
                hint = QStringLiteral("<p>%1</p>").arg(QString::fromStdString(recChannel->deviceFault).toHtmlEscaped());
            else
                hint = QString::fromUtf8(noDevice ? kNoDeviceHint : kErrorHint);
            ButtonRec->setToolTip(hint);
            shown_.fault = recChannel->deviceFault;
            shown_.noDevice = noDevice;
        }
        ButtonRec->setEnabled(true);
        ButtonVox->setChecked(false);
        ButtonVox->setEnabled(false);
    }
    RefreshTime();
}

void TChannelIndicator::ShowOutage(const std::string& text)
{
    if (outage_ == text)
        return;
    outage_ = text;
    shown_.hints = false;
}

void TChannelIndicator::FollowRow(TChannelRow& previous)
{
    if (auto* above = dynamic_cast<TChannelIndicator*>(&previous))
        QWidget::setTabOrder(above->ButtonSet, TrackBarLevel);
}

void TChannelIndicator::RefreshLevel(bool ready, int level, int threshold)
{
    TrackBarLevel->setHot(ready && level >= threshold);
    if (!ready) {
        recentLevels_.clear();
        TrackBarLevel->setPeak(TrackBarLevel->minimum());
        return;
    }
    const qint64 now = clock().toMSecsSinceEpoch();
    while (!recentLevels_.empty() && recentLevels_.front().first <= now - kPeakHoldMs)
        recentLevels_.pop_front();
    recentLevels_.emplace_back(now, level);
    int peak = level;
    for (const auto& [at, seen] : recentLevels_)
        peak = std::max(peak, seen);
    TrackBarLevel->setPeak(peak);
}

void TChannelIndicator::RefreshTime()
{
    const QDateTime now = clock();
    if (recChannel->recording) {
        if (!startedAt_)
            startedAt_ = now;
    } else if (startedAt_) {
        lastStartedAt_ = startedAt_;
        startedAt_.reset();
    }
    QString text;
    if (startedAt_)
        text = Elapsed(startedAt_->secsTo(now));
    else if (lastStartedAt_)
        text = QStringLiteral("посл. ") + lastStartedAt_->toString(QStringLiteral("HH:mm"));
    if (text == shown_.time)
        return;
    shown_.time = text;
    LabelTime->setText(text);
    LabelTime->setVisible(!text.isEmpty());
    // The info gives the time its room; its hint shows it whole.
    const int room = text.isEmpty() ? 0 : LabelTime->fontMetrics().horizontalAdvance(text) + 4;
    const QRect info = LabelInfo->geometry();
    LabelInfo->setGeometry(info.x(), info.y(), kNameWidth - room, info.height());
}

void TChannelIndicator::RefreshHints()
{
    const std::string& name = recChannel->conf->name;
    // The generation first: an edge between the two reads shows at the next
    // refresh.
    const std::optional<uint64_t> generation =
        alarms_ ? std::optional<uint64_t>(alarms_->Generation()) : std::nullopt;
    if (shown_.hints && shown_.alarmGeneration == generation && shown_.alarmName == name)
        return;
    shown_.hints = true;
    shown_.alarmGeneration = generation;
    shown_.alarmName = name;

    // One text a line; the texts are the user's or carry a recorder's
    // message, so they are escaped into an explicit rich-text paragraph.
    QStringList lines;
    lines << QString::fromStdString(name).toHtmlEscaped();
    if (!recChannel->conf->info.empty())
        lines << QString::fromStdString(recChannel->conf->info).toHtmlEscaped();
    QStringList alarmLines;
    bool unacknowledged = false;
    if (alarms_) {
        for (const TAlarm& alarm : alarms_->ActiveForChannel(name)) {
            alarmLines << QString::fromStdString(alarm.text).toHtmlEscaped();
            unacknowledged = unacknowledged || !alarm.acknowledged;
        }
    }
    lines << alarmLines;
    if (!outage_.empty())
        lines << QString::fromStdString(outage_).toHtmlEscaped();
    const auto paragraph = [](const QStringList& l) { return QStringLiteral("<p>%1</p>").arg(l.join(QStringLiteral("<br>"))); };
    LabelName->setToolTip(paragraph(lines));

    const QRect nameRect = LabelName->geometry();
    if (alarmLines.empty()) {
        LabelAlarm->hide();
        LabelAlarm->setToolTip(QString());
        LabelName->setGeometry(kNameLeft, nameRect.y(), kNameWidth, nameRect.height());
        return;
    }
    LabelAlarm->setToolTip(paragraph(alarmLines));
    QPalette palette = LabelAlarm->palette();
    palette.setColor(QPalette::WindowText, unacknowledged ? kAlarmColor : kAcknowledgedColor);
    LabelAlarm->setPalette(palette);
    LabelAlarm->show();
    LabelName->setGeometry(kNameLeft + kMarkWidth, nameRect.y(), kNameWidth - kMarkWidth, nameRect.height());
}

void TChannelIndicator::PaintBoxFramePaint()
{
    // One-pixel frame around (0, y)-(width, y + 33): the bottom line is the
    // next row's top line, so neighbouring rows share it.
    QPainter painter(PaintBoxFrame);
    const int y = index * 32;
    const int w = PaintBoxFrame->width();
    painter.fillRect(QRect(0, y, w, 1), kFrameColor);
    painter.fillRect(QRect(0, y + 32, w, 1), kFrameColor);
    painter.fillRect(QRect(0, y, 1, 33), kFrameColor);
    painter.fillRect(QRect(w - 1, y, 1, 33), kFrameColor);
}

void TChannelIndicator::TrackBarLevelChange()
{
    TLockGuard guard(conf_.confLock);
    recChannel->conf->level = TrackBarLevel->value();
    conf_.saveCountdown = 200;
}

void TChannelIndicator::ButtonVoxClick()
{
    TLockGuard guard(conf_.confLock);
    const bool on = ButtonVox->isChecked();
    recChannel->conf->recVox = on;
    recChannel->voxEnabled = on;
    if (!recChannel->voxEnabled && !recChannel->manualRec)
        recChannel->StopRecording();
    conf_.saveCountdown = 60;
}

void TChannelIndicator::ButtonRecClick()
{
    TLockGuard guard(conf_.confLock);
    if (!recChannel->deviceReady) {
        ButtonRec->setChecked(false);
        return;
    }
    const bool pressed = ButtonRec->isChecked();
    if (pressed && !recChannel->recording)
        recChannel->manualRec = true;
    if (!pressed && recChannel->manualRec) {
        recChannel->manualRec = false;
        recChannel->StopRecording();
    }
}

void TChannelIndicator::ButtonSetClick()
{
    const std::shared_ptr<THandlerState> state = state_;
    QPointer<QWidget> mainWindow = panel->window();
    ++state->depth;
    {
        const std::unique_ptr<TFormChannelParams> dialog =
            MakeChannelDialog(conf_, recChannel->devices, *recChannel, [state] { return state->alive; });
        dialog->exec();
    }
    --state->depth;
    if (!state->alive) {
        // The row went while the dialog was open; free what it left behind
        // once this click has been handled.
        for (const QPointer<QWidget>& control : state->orphans) {
            if (control)
                control->deleteLater();
        }
        state->orphans.clear();
    } else {
        ButtonSet->setChecked(false);
    }
    if (mainWindow)
        mainWindow->repaint();
}

bool TChannelIndicator::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == panel && event->type() == QEvent::Resize)
        ApplyAnchors();
    return QObject::eventFilter(watched, event);
}

void TChannelIndicator::ApplyAnchors()
{
    const int delta = panel->width() - designWidth_;
    TrackBarLevel->setGeometry(sliderRect_.adjusted(0, 0, delta, 0));
    LabelLevel->setGeometry(levelRect_.translated(delta, 0));
    LabelThreshold->setGeometry(thresholdRect_.translated(delta, 0));
    ButtonRec->setGeometry(recRect_.translated(delta, 0));
    ButtonVox->setGeometry(voxRect_.translated(delta, 0));
    ButtonSet->setGeometry(setRect_.translated(delta, 0));
    PaintBoxFrame->setGeometry(panel->rect());
}

void OpenNewChannelDialog(TChannelsObjects& channels)
{
    if (channels.indicators.empty())
        return;
    if (auto* row = dynamic_cast<TChannelIndicator*>(channels.indicators.back().get()))
        row->ButtonSetClick();
}
