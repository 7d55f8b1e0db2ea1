/*
 * The recordings window: the filter widgets make a TCallQuery, `Refresh` hands it to the
 * TIndexWorker, and the answer fills the table through `Show`, with `rows_` holding the row behind
 * each table row by index. Calls play through one QMediaPlayer; "play in order" keeps the rest of
 * the chosen calls in `queue_`, which `MediaStatus` takes from at each end of media. Protection
 * goes through the worker too, and an export runs `ExportCalls` on a QThread of its own. Every
 * answer comes back to the window's thread as a queued call, and `serial_` and `pending_` keep
 * track of queries still out.
 */
#include "recall/RecallWindow.h"

#include "recall/CallExport.h"
#include "recall/IndexWorker.h"

#include "config/Conf.h"
#include "index/LocalTime.h"
#include "platform/EventLog.h"
#include "platform/NamedLock.h"
#include "shell/CallSearch.h"
#include "ui/ErrorBox.h"
#include "ui/Widgets.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// "1:05", "1:02:03".
QString Duration(double seconds)
{
    // Rounded to whole seconds, with negatives taken as 0: 3723.4 gives h=1, m=2, s=3, so
    // "1:02:03"; 65 gives "1:05".
    const auto total = static_cast<long long>(std::max(0.0, std::round(seconds)));
    const long long h = total / 3600;
    const long long m = total / 60 % 60;
    const long long s = total % 60;
    return h > 0 ? QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'))
                 : QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QChar('0'));
}

// Kept calls get empty text; `Show` greys a row only when this text is not empty.
QString StateText(TCallState state)
{
    switch (state) {
    case TCallState::Kept:
        return {};
    case TCallState::DeletedShort:
        return QStringLiteral("Удалена как слишком короткая");
    case TCallState::DeletedRetention:
        return QStringLiteral("Удалена по сроку хранения");
    case TCallState::Missing:
        return QStringLiteral("Файла нет на диске");
    }
    return {};
}

// The mark of a call under legal hold: a small padlock.
QIcon LockIcon()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(90, 90, 90), 2));
    painter.setBrush(Qt::NoBrush);
    // Angles are in 1/16 of a degree, so 180*16 is the upper half of the ellipse: the shackle. The
    // short legs join it to the body drawn below.
    painter.drawArc(QRectF(4, 1.5, 8, 10), 0, 180 * 16);
    painter.drawLine(QPointF(4, 6.5), QPointF(4, 8));
    painter.drawLine(QPointF(12, 6.5), QPointF(12, 8));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(200, 150, 30));
    painter.drawRoundedRect(QRectF(2, 7.5, 12, 8), 1.5, 1.5);
    return QIcon(pixmap);
}

QPushButton* Button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setAutoDefault(false);
    return button;
}

} // namespace

void ChooseMediaBackend()
{
    // A backend already named in the environment is left as it is.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

TRecallWindow::TRecallWindow(TProgram& program, QWidget* parent)
    : QWidget(parent, Qt::Window), program_(program)
{
    setWindowTitle(QStringLiteral("Записи"));
    // The window is only hidden on close, so its filter and table stay as they were when it is
    // shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    QFont formFont = font();
    formFont.setPixelSize(11);
    setFont(formFont);
    resize(860, 560);

    // The index target when the program has no configuration.
    std::string target = "calls.db";
    std::vector<std::string> channels;
    if (TConf* conf = program_.Configuration()) {
        // The configuration is read under its lock; the values are copied out before the index is
        // touched.
        TLockGuard guard(conf->confLock);
        target = CallIndexTarget(conf->storage);
        station_ = StationName(conf->storage);
        for (const auto& channel : conf->channels)
            channels.push_back(channel->name);
    } else {
        station_ = StationName(TConfStorage());
    }
    // Made before the `Refresh` at the end of the constructor, which needs it.
    worker_ = std::make_unique<TIndexWorker>(target);

    // ---- the filter
    ListChannels = new QListWidget(this);
    for (const std::string& name : channels) {
        auto* item = new QListWidgetItem(QString::fromStdString(name), ListChannels);
        // Checkable but not selectable; checking one fires `itemChanged`, which starts the filter
        // delay.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    ListChannels->setMaximumHeight(96);
    ListChannels->setToolTip(QStringLiteral("Отмеченные каналы; если не отмечен ни один, все каналы"));

    const QDateTime now = QDateTime::currentDateTime();
    CheckFrom = new QCheckBox(QStringLiteral("С"), this);
    // The date edits default to the last day and stay disabled until their check box is ticked.
    // `Query` reads them only when it is ticked.
    EditFrom = new QDateTimeEdit(now.addDays(-1), this);
    CheckTo = new QCheckBox(QStringLiteral("По"), this);
    EditTo = new QDateTimeEdit(now, this);
    for (QDateTimeEdit* edit : {EditFrom, EditTo}) {
        edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
        edit->setCalendarPopup(true);
        edit->setEnabled(false);
    }
    EditMinSeconds = new QDoubleSpinBox(this);
    // Zero to one day.
    EditMinSeconds->setRange(0, 24 * 3600);
    EditMinSeconds->setDecimals(1);
    EditMinSeconds->setSuffix(QStringLiteral(" с"));
    EditMinSeconds->setLocale(ProgramLocale()); // "2,5 с", and a comma is what it takes
    EditText = new QLineEdit(this);
    EditText->setPlaceholderText(QStringLiteral("канал, описание, папка или имя файла"));
    EditText->setClearButtonEnabled(true);

    auto* filter = new QGridLayout;
    filter->addWidget(new QLabel(QStringLiteral("Каналы:"), this), 0, 0, Qt::AlignTop);
    filter->addWidget(ListChannels, 0, 1, 4, 1);
    filter->addWidget(CheckFrom, 0, 2);
    filter->addWidget(EditFrom, 0, 3);
    filter->addWidget(CheckTo, 1, 2);
    filter->addWidget(EditTo, 1, 3);
    filter->addWidget(new QLabel(QStringLiteral("Не короче"), this), 2, 2);
    filter->addWidget(EditMinSeconds, 2, 3);
    filter->addWidget(new QLabel(QStringLiteral("Текст"), this), 3, 2);
    filter->addWidget(EditText, 3, 3);
    filter->setColumnStretch(1, 1);
    filter->setColumnStretch(3, 1);

    // ---- the calls
    TableCalls = new QTableWidget(0, ColCount, this);
    TableCalls->setHorizontalHeaderLabels({QStringLiteral("Начало"), QStringLiteral("Канал"),
                                           QStringLiteral("Длительность"), QStringLiteral("Пик, дБ"),
                                           QStringLiteral("Файл"), QString()});
    TableCalls->horizontalHeaderItem(ColLock)->setIcon(LockIcon());
    TableCalls->horizontalHeaderItem(ColLock)->setToolTip(QStringLiteral("Защищена от удаления"));
    TableCalls->setSelectionBehavior(QAbstractItemView::SelectRows);
    TableCalls->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TableCalls->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableCalls->setAlternatingRowColors(true);
    TableCalls->setWordWrap(false);
    TableCalls->verticalHeader()->hide();
    TableCalls->verticalHeader()->setDefaultSectionSize(20);
    QHeaderView* header = TableCalls->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ColFile, QHeaderView::Stretch);
    header->setSectionResizeMode(ColLock, QHeaderView::Fixed);
    header->resizeSection(ColLock, 26);

    // ---- the player
    ButtonPrevious = Button(QStringLiteral("◀ Предыдущая"), this);
    ButtonPause = Button(QStringLiteral("Пауза"), this);
    ButtonNext = Button(QStringLiteral("Следующая ▶"), this);
    SliderPosition = new QSlider(Qt::Horizontal, this);
    SliderPosition->setRange(0, 0);
    LabelPosition = new QLabel(QStringLiteral("0:00 / 0:00"), this);
    // Wide enough for the longest form, "h:mm:ss / h:mm:ss", so the player row does not jump as
    // the text grows.
    LabelPosition->setMinimumWidth(LabelPosition->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00 / 00:00:00")));
    ComboSpeed = new QComboBox(this);
    for (const double rate : {0.5, 0.75, 1.0, 1.25, 1.5, 2.0})
        ComboSpeed->addItem(ProgramLocale().toString(rate) + QStringLiteral("×"), rate);
    // Index 2 is the 1.0× item.
    ComboSpeed->setCurrentIndex(2);
    ComboSpeed->setToolTip(QStringLiteral("Скорость воспроизведения"));
    LabelNowPlaying = new QLabel(this);
    LabelNowPlaying->setTextFormat(Qt::PlainText);

    auto* player = new QHBoxLayout;
    player->addWidget(ButtonPrevious);
    player->addWidget(ButtonPause);
    player->addWidget(ButtonNext);
    player->addWidget(SliderPosition, 1);
    player->addWidget(LabelPosition);
    player->addWidget(new QLabel(QStringLiteral("Скорость"), this));
    player->addWidget(ComboSpeed);

    // ---- what is done with the chosen calls
    ButtonPlayInOrder = Button(QStringLiteral("Прослушать по порядку"), this);
    ButtonShowFolder = Button(QStringLiteral("Показать в папке"), this);
    ButtonProtect = Button(QStringLiteral("Защитить от удаления"), this);
    ButtonUnprotect = Button(QStringLiteral("Снять защиту"), this);
    ButtonExport = Button(QStringLiteral("Экспорт…"), this);
    auto* actions = new QHBoxLayout;
    for (QPushButton* button : {ButtonPlayInOrder, ButtonShowFolder, ButtonProtect, ButtonUnprotect, ButtonExport})
        actions->addWidget(button);
    actions->addStretch(1);

    LabelStatus = new QLabel(this);
    LabelStatus->setTextFormat(Qt::PlainText);
    LabelStatus->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filter);
    layout->addWidget(TableCalls, 1);
    layout->addWidget(LabelNowPlaying);
    layout->addLayout(player);
    layout->addLayout(actions);
    layout->addWidget(LabelStatus);

    Player = new QMediaPlayer(this);
    Output = new QAudioOutput(this);
    Player->setAudioOutput(Output);

    // ---- wiring
    filterDelay_.setSingleShot(true);
    // Each filter change restarts the 250 ms timer, so typing sends one query after a pause rather
    // than one per keystroke.
    filterDelay_.setInterval(250);
    connect(&filterDelay_, &QTimer::timeout, this, [this] { Refresh(); });
    const auto later = [this] { filterDelay_.start(); };
    connect(ListChannels, &QListWidget::itemChanged, this, later);
    connect(CheckFrom, &QCheckBox::toggled, EditFrom, &QWidget::setEnabled);
    connect(CheckTo, &QCheckBox::toggled, EditTo, &QWidget::setEnabled);
    connect(CheckFrom, &QCheckBox::toggled, this, later);
    connect(CheckTo, &QCheckBox::toggled, this, later);
    connect(EditFrom, &QDateTimeEdit::dateTimeChanged, this, later);
    connect(EditTo, &QDateTimeEdit::dateTimeChanged, this, later);
    connect(EditMinSeconds, &QDoubleSpinBox::valueChanged, this, later);
    connect(EditText, &QLineEdit::textChanged, this, later);

    connect(TableCalls, &QTableWidget::activated, this,
            [this](const QModelIndex& index) { Guarded([&] { queue_.clear(); PlayRow(index.row()); }); });
    ConnectGuarded(ButtonPause, &QPushButton::clicked, this, &TRecallWindow::TogglePause);
    // Previous adds +1 and Next adds -1 to the row index in `PlayNeighbour`.
    connect(ButtonPrevious, &QPushButton::clicked, this, [this] { Guarded([this] { PlayNeighbour(+1); }); });
    connect(ButtonNext, &QPushButton::clicked, this, [this] { Guarded([this] { PlayNeighbour(-1); }); });
    ConnectGuarded(ButtonPlayInOrder, &QPushButton::clicked, this, &TRecallWindow::PlayInOrder);
    ConnectGuarded(ButtonShowFolder, &QPushButton::clicked, this, &TRecallWindow::ShowInFolder);
    connect(ButtonProtect, &QPushButton::clicked, this, [this] { Guarded([this] { SetProtectedSelected(true); }); });
    connect(ButtonUnprotect, &QPushButton::clicked, this, [this] { Guarded([this] { SetProtectedSelected(false); }); });
    ConnectGuarded(ButtonExport, &QPushButton::clicked, this, &TRecallWindow::ExportClick);
    connect(ComboSpeed, &QComboBox::currentIndexChanged, this,
            [this] { Player->setPlaybackRate(ComboSpeed->currentData().toDouble()); });
    // `sliderMoved` comes only from the user dragging, so the values `ShowPosition` sets never
    // cause a seek.
    connect(SliderPosition, &QSlider::sliderMoved, Player, &QMediaPlayer::setPosition);
    connect(Player, &QMediaPlayer::positionChanged, this, [this] { ShowPosition(); });
    connect(Player, &QMediaPlayer::durationChanged, this, [this] { ShowPosition(); });
    connect(Player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        ButtonPause->setText(state == QMediaPlayer::PlayingState ? QStringLiteral("Пауза")
                                                                 : QStringLiteral("Играть"));
    });
    connect(Player, &QMediaPlayer::mediaStatusChanged, this,
            [this](QMediaPlayer::MediaStatus status) { Guarded([&] { MediaStatus(status); }); });
    connect(Player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
        ShowError(QStringLiteral("Не удалось воспроизвести %1: %2").arg(playingPath_, text));
    });
    ButtonPause->setText(QStringLiteral("Играть"));

    // New calls come in as they finish: the index is asked again on the
    // program's tick, not more often than refreshMs_.
    connect(&program_, &TProgram::ticked, this, [this] {
        // Asked only while shown, with no query still out, and at least `refreshMs_` after the
        // last `Refresh`. The `Refresh` at the end of the constructor makes `sinceRefresh_` valid.
        if (isVisible() && pending_ == 0 && sinceRefresh_.isValid() && sinceRefresh_.elapsed() >= refreshMs_)
            Refresh();
    });
    Refresh();
}

TRecallWindow::~TRecallWindow()
{
    // The player goes before the file it reads.
    delete Player;
    Player = nullptr;
    // The export thread's lambda uses `this`, so the window waits for it before it goes.
    if (exportThread_)
        exportThread_->wait();
    // The worker's destructor waits for the job that runs, and jobs use `this`, so it is destroyed
    // while the window is still whole.
    worker_.reset();
}

void TRecallWindow::closeEvent(QCloseEvent* event)
{
    // With the queue cleared, an EndOfMedia arriving after the window is hidden does not start the
    // next call.
    Player->stop();
    queue_.clear();
    QWidget::closeEvent(event);
}

// ------------------------------------------------------------------ search

TCallQuery TRecallWindow::Query() const
{
    TCallQuery query;
    for (int i = 0; i < ListChannels->count(); ++i)
        if (ListChannels->item(i)->checkState() == Qt::Checked)
            query.channels.push_back(ListChannels->item(i)->text().toStdString());
    if (CheckFrom->isChecked())
        query.fromUtc = EditFrom->dateTime().toSecsSinceEpoch();
    if (CheckTo->isChecked())
        query.toUtc = EditTo->dateTime().toSecsSinceEpoch();
    query.minSeconds = EditMinSeconds->value();
    query.text = EditText->text().trimmed().toStdString();
    query.station = station_;
    // `Show` compares the number of rows with the same limit to tell the user that more may exist.
    query.limit = kShownLimit;
    return query;
}

void TRecallWindow::Refresh()
{
    // A filter delay still running is stopped, since this query already reads the current filter.
    filterDelay_.stop();
    sinceRefresh_.start();
    // `serial` tags this query so that only the latest answer is shown; `pending_` counts queries
    // not answered yet and holds back the tick's refresh.
    const int serial = ++serial_;
    ++pending_;
    const TCallQuery query = Query();
    worker_->Run(
        this,
        [this, serial, query](TCallIndex* index) {
            std::vector<TCallRow> rows;
            // With no index yet, the table is shown empty.
            if (index)
                rows = index->Find(query);
            QMetaObject::invokeMethod(this, [this, serial, rows = std::move(rows)] {
                --pending_;
                // An answer to a filter that has changed since is not shown.
                if (serial == serial_)
                    Show(rows);
            });
        },
        [this](const QString& error) {
            // The failure path lowers `pending_` too; otherwise the tick would never refresh
            // again.
            --pending_;
            ShowError(QStringLiteral("Ошибка базы записей: %1").arg(error));
        });
}

// A linear search of the shown rows; -1 when the call is not among them.
int TRecallWindow::RowOf(std::int64_t id) const
{
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id)
            return static_cast<int>(i);
    return -1;
}

void TRecallWindow::Show(const std::vector<TCallRow>& rows)
{
    // The selection and the current call stay where they were.
    std::set<std::int64_t> selected;
    for (const TCallRow& row : Selected())
        selected.insert(row.id);
    const int current = TableCalls->currentRow();
    // Row numbers change between answers, so the current call is kept by id; it is 0 when there is
    // no current row.
    const std::int64_t currentId = current >= 0 && current < static_cast<int>(rows_.size()) ? rows_[current].id : 0;

    rows_ = rows;
    TableCalls->setUpdatesEnabled(false);
    // Cleared before the rows are rebuilt; the old selection is put back by id further down.
    TableCalls->clearSelection();
    TableCalls->setRowCount(static_cast<int>(rows_.size()));
    // The icon is drawn once and shared by every row.
    static const QIcon lock = LockIcon();
    const QColor gone = palette().color(QPalette::Disabled, QPalette::Text);
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        const TCallRow& row = rows_[static_cast<std::size_t>(r)];
        const QString texts[ColCount] = {
            QString::fromStdString(FormatLocalTime(row.startUtc, row.startOffsetMin)),
            QString::fromStdString(row.channel),
            Duration(row.seconds),
            DecimalCommaText(row.peakDb, 1),
            QString::fromStdString(row.path),
            QString(),
        };
        const QString state = StateText(row.state);
        for (int c = 0; c < ColCount; ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            if (c == ColLength || c == ColPeak)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            // A call that is not kept is greyed in every column, with its state as the tooltip. On
            // the lock column, the hold tooltip set next takes its place.
            if (!state.isEmpty()) {
                item->setForeground(gone);
                item->setToolTip(state);
            }
            if (c == ColLock && row.isProtected) {
                item->setIcon(lock);
                item->setToolTip(QStringLiteral("Защищена от удаления"));
            }
            TableCalls->setItem(r, c, item);
        }
    }
    // Rows are selected again by id, so a call stays chosen even when new calls have pushed it to
    // another row.
    if (!selected.empty()) {
        QItemSelection selection;
        for (int r = 0; r < static_cast<int>(rows_.size()); ++r)
            if (selected.count(rows_[static_cast<std::size_t>(r)].id))
                selection.select(TableCalls->model()->index(r, 0), TableCalls->model()->index(r, ColCount - 1));
        TableCalls->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    if (const int r = RowOf(currentId); r >= 0)
        TableCalls->selectionModel()->setCurrentIndex(TableCalls->model()->index(r, 0), QItemSelectionModel::NoUpdate);
    TableCalls->setUpdatesEnabled(true);

    LabelStatus->setStyleSheet(QString());
    // Exactly `kShownLimit` rows already counts as possibly cut short.
    LabelStatus->setText(static_cast<int>(rows_.size()) >= kShownLimit
                             ? QStringLiteral("Показаны последние %1 записей; уточните поиск").arg(kShownLimit)
                             : QStringLiteral("Записей: %1").arg(rows_.size()));
    emit callsShown();
}

void TRecallWindow::ShowError(const QString& text)
{
    LabelStatus->setStyleSheet(QStringLiteral("color: red"));
    LabelStatus->setText(text);
}

std::vector<TCallRow> TRecallWindow::Selected() const
{
    std::vector<TCallRow> rows;
    // Rows past `rows_` are skipped, for a selection still made against an older table.
    for (const QModelIndex& index : TableCalls->selectionModel()->selectedRows())
        if (index.row() < static_cast<int>(rows_.size()))
            rows.push_back(rows_[static_cast<std::size_t>(index.row())]);
    // Newest first; calls with the same start are ordered by part, highest first. Starts 10:05,
    // 10:00 (part 2) and 10:00 (part 1) stay in that order.
    std::sort(rows.begin(), rows.end(), [](const TCallRow& a, const TCallRow& b) {
        return a.startUtc != b.startUtc ? a.startUtc > b.startUtc : a.part > b.part;
    });
    return rows;
}

// ------------------------------------------------------------------ playing

void TRecallWindow::PlayRow(int row)
{
    if (row < 0 || row >= static_cast<int>(rows_.size()))
        return;
    PlayCall(rows_[static_cast<std::size_t>(row)]);
}

void TRecallWindow::PlayCall(const TCallRow& call)
{
    std::error_code error;
    // Checked up front, so a deleted recording gives a readable message rather than a player
    // error.
    if (!fs::is_regular_file(call.path, error)) {
        ShowError(QStringLiteral("Файла нет на диске: %1").arg(QString::fromStdString(call.path)));
        return;
    }
    // Qt 6.4's FFmpeg backend, given no output device, goes on writing to
    // the sink it never got, and that takes the whole program (and its
    // recording) down. The device is looked up afresh at every call: a sound
    // server may have come up since the window was made.
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        ShowError(QStringLiteral("Нет устройства для воспроизведения звука"));
        return;
    }
    Output->setDevice(device);
    playingId_ = call.id;
    playingPath_ = QString::fromStdString(call.path);
    // The playing call becomes the current row without changing the selection.
    if (const int r = RowOf(call.id); r >= 0)
        TableCalls->setCurrentCell(r, 0, QItemSelectionModel::NoUpdate);
    // Qt 6.4's FFmpeg backend cannot open a path with letters outside ASCII
    // (it passes the percent-encoded URL on), and channels are often named in
    // Cyrillic. Handing it the file as a QIODevice leaks the backend's I/O
    // context on every call played, so the file is opened here and played
    // through its /proc/self/fd name, which is plain ASCII.
    const QString path = QString::fromStdString(fs::absolute(call.path).string());
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        ShowError(QStringLiteral("Не удалось открыть %1: %2").arg(playingPath_, file->errorString()));
        return;
    }
    // The player reads the descriptor's name, so the QFile must stay open for as long as this
    // source plays; `playingFile_` keeps it.
    Player->setSource(QUrl::fromLocalFile(QStringLiteral("/proc/self/fd/%1").arg(file->handle())));
    playingFile_ = std::move(file); // the player has let go of the one before
    Player->setPlaybackRate(ComboSpeed->currentData().toDouble());
    Player->play();
    LabelNowPlaying->setText(QStringLiteral("%1  %2  %3")
                                 .arg(QString::fromStdString(FormatLocalTime(call.startUtc, call.startOffsetMin)),
                                      QString::fromStdString(call.channel), playingPath_));
    emit callStarted(playingPath_);
}

void TRecallWindow::MediaStatus(QMediaPlayer::MediaStatus status)
{
    // An unplayable file stops a play-in-order queue here, since the queue is not advanced.
    if (status == QMediaPlayer::InvalidMedia) {
        ShowError(QStringLiteral("Не удалось воспроизвести %1").arg(playingPath_));
        return;
    }
    if (status != QMediaPlayer::EndOfMedia)
        return;
    // At each end, the next queued call is taken from the front and started.
    emit callEnded(playingPath_);
    if (queue_.empty())
        return;
    const TCallRow next = queue_.front();
    queue_.erase(queue_.begin());
    PlayCall(next);
}

void TRecallWindow::PlayInOrder()
{
    std::vector<TCallRow> calls = Selected();
    if (calls.empty()) {
        ShowError(QStringLiteral("Выберите записи для прослушивания"));
        return;
    }
    // `Selected` is newest first, so the list is reversed. With 10:00, 10:05 and 10:10 chosen,
    // 10:00 plays now and the other two wait in `queue_`.
    std::reverse(calls.begin(), calls.end()); // oldest first
    queue_.assign(calls.begin() + 1, calls.end());
    PlayCall(calls.front());
}

void TRecallWindow::PlayNeighbour(int step)
{
    queue_.clear();
    // The step counts from the playing call's row, or from the current row when that call is no
    // longer shown; a step off either end does nothing.
    int row = RowOf(playingId_);
    if (row < 0)
        row = TableCalls->currentRow();
    const int next = row + step;
    if (row < 0 || next < 0 || next >= static_cast<int>(rows_.size()))
        return;
    TableCalls->selectRow(next);
    PlayRow(next);
}

void TRecallWindow::TogglePause()
{
    if (Player->playbackState() == QMediaPlayer::PlayingState) {
        Player->pause();
        return;
    }
    // With nothing loaded, the current row is played, or row 0 when there is none; `PlayRow`
    // ignores an empty table.
    if (Player->source().isEmpty()) {
        queue_.clear();
        PlayRow(std::max(0, TableCalls->currentRow()));
        return;
    }
    Player->play();
}

void TRecallWindow::ShowPosition()
{
    const qint64 duration = Player->duration();
    const qint64 position = Player->position();
    if (!SliderPosition->isSliderDown()) {
        // Both are clamped to the range of int, and left alone while the user holds the slider.
        SliderPosition->setRange(0, static_cast<int>(std::min<qint64>(duration, INT32_MAX)));
        SliderPosition->setValue(static_cast<int>(std::min<qint64>(position, INT32_MAX)));
    }
    LabelPosition->setText(QStringLiteral("%1 / %2").arg(Duration(position / 1000.0), Duration(duration / 1000.0)));
}

// ------------------------------------------------------------------ the chosen calls

void TRecallWindow::ShowInFolder()
{
    const int row = TableCalls->currentRow();
    if (row < 0 || row >= static_cast<int>(rows_.size()))
        return;
    // Uses the current row, not the selection; a relative path is taken from the working folder.
    const fs::path folder = fs::absolute(rows_[static_cast<std::size_t>(row)].path).parent_path();
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

void TRecallWindow::SetProtectedSelected(bool on)
{
    const std::vector<TCallRow> calls = Selected();
    if (calls.empty()) {
        ShowError(QStringLiteral("Выберите записи"));
        return;
    }
    worker_->Run(
        this,
        [this, calls, on](TCallIndex* index) {
            // A hold is set by station and path for each call. With no index nothing is changed,
            // but the signal and refresh still follow.
            if (index)
                for (const TCallRow& call : calls)
                    index->SetProtected(call.station, call.path, on);
            QMetaObject::invokeMethod(this, [this] {
                emit protectionChanged();
                Refresh();
            });
        },
        [this](const QString& error) { ShowError(QStringLiteral("Ошибка базы записей: %1").arg(error)); });
}

void TRecallWindow::ExportClick()
{
    if (Selected().empty()) {
        ShowError(QStringLiteral("Выберите записи для экспорта"));
        return;
    }
    // Suggests a name in the home folder, stamped to the minute.
    const QString name = QDir::home().filePath(
        QStringLiteral("записи-%1.zip").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm"))));
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Экспорт записей"), name, QStringLiteral("Архив zip (*.zip)"));
    if (!path.isEmpty())
        ExportTo(path);
}

void TRecallWindow::ExportTo(const QString& zipPath)
{
    // Only one export at a time; `exportThread_` is kept until the next export or the destructor.
    if (exportThread_ && exportThread_->isRunning()) {
        ShowError(QStringLiteral("Экспорт ещё идёт"));
        return;
    }
    const std::vector<TCallRow> calls = Selected();
    if (calls.empty()) {
        ShowError(QStringLiteral("Выберите записи для экспорта"));
        return;
    }
    std::ostringstream csv;
    // The CSV is printed here, from the same sorted rows that go to the zip.
    PrintCalls(calls, TCallFormat::Csv, csv);
    // Disabled until the queued result arrives.
    ButtonExport->setEnabled(false);
    LabelStatus->setStyleSheet(QString());
    LabelStatus->setText(QStringLiteral("Экспорт в %1…").arg(zipPath));
    const std::string zip = zipPath.toStdString();
    // The lambda holds copies of the rows, the CSV and both paths. Resetting the pointer deletes
    // the thread of the last export, which the check above shows has finished.
    exportThread_.reset(QThread::create([this, calls, text = csv.str(), zip, zipPath] {
        QString error;
        TExportResult result;
        try {
            result = ExportCalls(calls, text, zip);
        } catch (const TExportError& e) {
            LogEvent(TLogLevel::Warning, std::string("Recall: export: ") + e.what());
            error = QString::fromStdString(e.Shown());
        } catch (const std::exception& e) {
            LogEvent(TLogLevel::Warning, std::string("Recall: export: ") + e.what());
            error = QStringLiteral("внутренняя ошибка, подробности в журнале");
        }
        QMetaObject::invokeMethod(this, [this, error, result, zipPath] {
            ButtonExport->setEnabled(true);
            if (!error.isEmpty()) {
                ShowError(QStringLiteral("Экспорт не удался: %1").arg(error));
            } else if (!result.missing.empty()) {
                ShowError(QStringLiteral("Экспортировано файлов: %1 в %2; нет на диске: %3")
                              .arg(result.files)
                              .arg(zipPath)
                              .arg(QString::fromStdString(result.missing.front()) +
                                   (result.missing.size() > 1 ? QStringLiteral(" и ещё %1").arg(result.missing.size() - 1)
                                                              : QString())));
            } else {
                LabelStatus->setText(QStringLiteral("Экспортировано файлов: %1 в %2").arg(result.files).arg(zipPath));
            }
            // The error is empty after a success, including one with missing files.
            emit exported(error);
        });
    }));
    exportThread_->start();
}
