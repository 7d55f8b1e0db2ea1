/*
 * Builds the status bar's labels and keeps them current by reading the program's state on each
 * refresh. Tick limits refreshes to one a second, while Refresh reads free space, listener, client
 * and alarm figures from TProgram. The count of today's kept recordings has two sources: recording
 * events arriving on any thread, and a one-off background count of what the call index already
 * holds from earlier today. Both write under todayMutex_. The seed thread borrows this object, so
 * the destructor must join it before the members go away.
 */
#include "shell/StatusBar.h"

#include "alarms/AlarmBook.h"
#include "alarms/FreeSpaceProbe.h"
#include "app/Program.h"
#include "config/Conf.h"
#include "index/CallIndex.h"
#include "platform/NamedLock.h"
#include "remote/ServerSocket.h"
#include "storage/Storage.h"
#include "web/WebApi.h"

#include <QLabel>
#include <QPushButton>

#include <filesystem>

namespace {

// Binary units; kGiB is both the point where the text switches from MB to GB and the default
// low-space limit.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr auto kRefreshEvery = std::chrono::seconds(1);

// The style of a free-space label under its limit.
const QString kLowStyle = QStringLiteral("color: #c00000; font-weight: bold;");

// Local midnight of the day holding `now`, e.g. 14:37 local time gives 00:00 of that same day;
// dayStart_ is compared against this to notice a new day.
std::time_t LocalMidnight(std::time_t now)
{
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving applies at midnight, instead of taking it
    // over from the current hour.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Plain text so that folder names and addresses are shown as they are, never read as rich text.
QLabel* NewLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// madeAt_ splits the count: the seed counts index rows up to it, and the subscription counts
// recordings finished after construction.
TStatusBar::TStatusBar(TProgram& program, QWidget* parent)
    : QStatusBar(parent), program_(program), dayStart_(LocalMidnight(std::time(nullptr))),
      madeAt_(std::time(nullptr)), subscription_([this](const TRecordingEvent& event) { OnRecordingEvent(event); })
{
    setSizeGripEnabled(true);
    LabelToday = NewLabel(this);
    LabelClients = NewLabel(this);
    LabelRemote = NewLabel(this);
    ButtonAlarms = new QPushButton(this);
    ButtonAlarms->setFlat(true);
    ButtonAlarms->setFocusPolicy(Qt::TabFocus);
    ButtonAlarms->hide();
    addPermanentWidget(LabelToday);
    addPermanentWidget(LabelClients);
    addPermanentWidget(LabelRemote);
    addPermanentWidget(ButtonAlarms);
    connect(ButtonAlarms, &QPushButton::clicked, this, &TStatusBar::alarmsClicked);
    // Also sets lastRefresh_, so the first Tick within a second of construction does nothing.
    Refresh();
}

// The seed thread captures this and locks todayMutex_, so it has to finish before the members are
// destroyed.
TStatusBar::~TStatusBar()
{
    if (seedThread_.joinable())
        seedThread_.join();
}

void TStatusBar::StartSeed()
{
    TStorage* storage = program_.Storage();
    const TCallIndexWriter* writer = storage ? storage->IndexWriter() : nullptr;
    // Refresh calls this every time; it does nothing until storage has an index writer, and then
    // only once.
    if (seedStarted_ || !writer)
        return;
    seedStarted_ = true;
    std::time_t from = 0;
    {
        const std::lock_guard lock(todayMutex_);
        from = dayStart_;
    }
    // Target and station are copied into the thread, so later changes to the writer's settings do
    // not reach a count already running.
    seedThread_ = std::thread([this, target = writer->Settings().target, station = writer->Settings().station, from] {
        int kept = 0;
        try {
            const std::unique_ptr<TCallIndex> index = OpenCallIndex(target, TIndexAccess::ReadOnly);
            TCallQuery query;
            query.station = station;
            query.fromUtc = from;
            query.toUtc = madeAt_;
            query.limit = 0;
            for (const TCallRow& row : index->Find(query))
                kept += row.state == TCallState::Kept ? 1 : 0;
        } catch (const std::exception&) {
            return; // no index yet, or away: the count starts from this run
        }
        const std::lock_guard lock(todayMutex_);
        // If RefreshToday moved to a new day while the index was being read, the yesterday-based
        // count is dropped rather than added to the new day.
        if (dayStart_ == from)
            todayCount_ += kept;
    });
}

void TStatusBar::Tick()
{
    const auto now = std::chrono::steady_clock::now();
    // An empty lastRefresh_ always refreshes; otherwise less than a second since the last refresh
    // returns early.
    if (lastRefresh_ && now - *lastRefresh_ < kRefreshEvery)
        return;
    Refresh();
}

void TStatusBar::Refresh()
{
    lastRefresh_ = std::chrono::steady_clock::now();
    RefreshFreeSpace();
    StartSeed();
    RefreshToday();

    std::optional<std::size_t> web;
    // The web figure is left out, not shown as zero, unless both the server and its API exist.
    if (program_.WebServer() && program_.WebApi())
        web = program_.WebApi()->sessions.Count(program_.WebApi()->now());
    SetText(LabelClients, ClientsText(program_.RemoteConnections(), web));

    bool listening = false;
    uint16_t port = 0;
    std::string bind;
    if (const TServerSocket* listener = program_.Listener(); listener && listener->Active()) {
        listening = true;
        port = listener->BoundPort();
    }
    if (TConf* conf = program_.Configuration()) {
        TLockGuard guard(conf->confLock);
        bind = conf->bindAddress;
        // When the listener is active but reports port 0, the port from the configuration is shown
        // instead.
        if (listening && port == 0)
            port = conf->port;
    }
    SetText(LabelRemote, RemoteText(listening, port, bind));

    const std::size_t alarms = program_.Alarms() ? program_.Alarms()->Active().size() : 0;
    const QString alarmsText = QStringLiteral("Тревоги: %1").arg(alarms);
    if (ButtonAlarms->text() != alarmsText)
        ButtonAlarms->setText(alarmsText);
    // Shown only while at least one alarm is active; setVisible is called only when the state
    // actually changes.
    if (ButtonAlarms->isHidden() != (alarms == 0))
        ButtonAlarms->setVisible(alarms != 0);
}

void TStatusBar::RefreshFreeSpace()
{
    const TFreeSpaceProbe* probe = probe_ ? probe_ : program_.FreeSpace();
    const std::vector<TFreeSpaceReading> readings = probe ? probe->Readings() : std::vector<TFreeSpaceReading>();
    const int32_t limitMB = program_.Configuration() ? program_.Configuration()->alarms.freeMB : 0;
    // The number of labels follows the number of readings. Surplus ones are deleted from the end,
    // and new ones are inserted at positions 0..n-1, so the free-space labels come before the
    // other permanent widgets.
    while (LabelsFree.size() > readings.size()) {
        delete LabelsFree.back();
        LabelsFree.pop_back();
    }
    while (LabelsFree.size() < readings.size()) {
        QLabel* label = NewLabel(this);
        insertPermanentWidget(static_cast<int>(LabelsFree.size()), label);
        LabelsFree.push_back(label);
    }
    for (std::size_t i = 0; i < readings.size(); ++i) {
        QLabel* label = LabelsFree[i];
        SetText(label, FreeSpaceText(readings[i]));
        const QString tip = QString::fromStdString(readings[i].path);
        if (label->toolTip() != tip)
            label->setToolTip(tip);
        // Reddened while below the limit; an empty style sheet restores the default look.
        const QString style = FreeSpaceLow(readings[i].freeBytes, limitMB) ? kLowStyle : QString();
        if (label->styleSheet() != style)
            label->setStyleSheet(style);
    }
}

void TStatusBar::RefreshToday()
{
    int count = 0;
    {
        const std::lock_guard lock(todayMutex_);
        const std::time_t midnight = LocalMidnight(std::time(nullptr));
        // The first refresh after midnight sets the count back to zero for the new day.
        if (midnight != dayStart_) {
            dayStart_ = midnight;
            todayCount_ = 0;
        }
        count = todayCount_;
    }
    SetText(LabelToday, QStringLiteral("Записей сегодня: %1").arg(count));
}

void TStatusBar::OnRecordingEvent(const TRecordingEvent& event)
{
    if (event.kind != TRecordingEventKind::Finished)
        return;
    const std::lock_guard lock(todayMutex_);
    // A finished event with no end time counts as ending now; one that ended before today's
    // midnight is not counted.
    const std::time_t end = event.end ? event.end : std::time(nullptr);
    if (end >= dayStart_)
        ++todayCount_;
}

void TStatusBar::SetText(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}

QString TStatusBar::FreeSpaceText(const TFreeSpaceReading& reading)
{
    // For "/srv/Records/" the filename is empty because of the trailing slash, so the parent's
    // last part "Records" is used; for "/" both are empty and the path itself is shown.
    const std::filesystem::path folder = std::filesystem::path(reading.path).lexically_normal();
    std::string name = folder.filename().string();
    if (name.empty())
        name = folder.parent_path().filename().string();
    if (name.empty())
        name = reading.path;
    QString amount;
    // 13207024435 bytes is about 12.3 GiB and gives "12,3 ГБ"; exactly 1 GiB already gives "1,0
    // ГБ".
    if (reading.freeBytes >= kGiB)
        amount = QString::number(static_cast<double>(reading.freeBytes) / kGiB, 'f', 1).replace('.', ',') +
                 QStringLiteral(" ГБ");
    else
        amount = QString::number(reading.freeBytes / kMiB) + QStringLiteral(" МБ");
    return QStringLiteral("Свободно: %1 %2").arg(QString::fromStdString(name), amount);
}

bool TStatusBar::FreeSpaceLow(uint64_t freeBytes, int32_t limitMB)
{
    // A limit of 500 gives 524288000 bytes; 0 or a negative value means no limit is set, and 1 GiB
    // is used.
    const uint64_t limit = limitMB > 0 ? static_cast<uint64_t>(limitMB) * kMiB : kGiB;
    return freeBytes < limit;
}

QString TStatusBar::RemoteText(bool listening, uint16_t port, const std::string& bindAddress)
{
    if (!listening)
        return QStringLiteral("Удалённое управление: выключено");
    // An empty bind address stands for listening on all addresses.
    const QString where = bindAddress.empty() ? QStringLiteral("все адреса") : QString::fromStdString(bindAddress);
    return QStringLiteral("Удалённое управление: порт %1, %2").arg(port).arg(where);
}

QString TStatusBar::ClientsText(int32_t remote, std::optional<std::size_t> web)
{
    QString text = QStringLiteral("Клиенты: %1").arg(remote);
    if (web)
        text += QStringLiteral(", веб: %1").arg(*web);
    return text;
}
