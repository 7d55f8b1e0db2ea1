// The dialogs as laid out in the UI font: every control inside its frame
// and below the frame's title, its text whole, clear of its neighbours; each
// dialog close to its classic size, larger only where the font needs it.
#include "MainWindowFixture.h"

#include "capture/RecDevInfoList.h"
#include "dialogs/FormAbout.h"
#include "dialogs/FormAlarmParams.h"
#include "dialogs/FormChannelParams.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormDeviceParams.h"
#include "dialogs/FormRemoteParams.h"
#include "dialogs/FormStorageParams.h"
#include "rows/ChannelDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSlider>

namespace {

QString Describe(const QWidget* w)
{
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(w))
        text = label->text();
    else if (auto* button = qobject_cast<const QAbstractButton*>(w))
        text = button->text();
    else if (auto* group = qobject_cast<const QGroupBox*>(w))
        text = group->title();
    return QStringLiteral("%1 \"%2\" at %3,%4 %5x%6")
        .arg(QString::fromLatin1(w->metaObject()->className()), text)
        .arg(w->x())
        .arg(w->y())
        .arg(w->width())
        .arg(w->height());
}

// Why a control's text or body would be cut, or an empty string.
QString ClippedBy(const QWidget* w)
{
    QSize need;
    if (qobject_cast<const QLabel*>(w) || qobject_cast<const QCheckBox*>(w))
        need = w->sizeHint();
    else if (auto* button = qobject_cast<const QPushButton*>(w))
        need = QSize(button->fontMetrics().horizontalAdvance(button->text()) + 8, 0);
    else if (qobject_cast<const QComboBox*>(w))
        need = QSize(w->minimumSizeHint().width(), 0); // 21 px high, as the fields beside it
    else if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QSlider*>(w))
        need = QSize(0, w->minimumSizeHint().height());
    if (w->width() < need.width() || w->height() < need.height())
        return QStringLiteral("needs %1x%2").arg(need.width()).arg(need.height());
    return {};
}

// Every fault of the layout under `container`, one line each.
void CollectFaults(const QWidget* dialog, const QWidget* container, QStringList& faults)
{
    const auto* group = qobject_cast<const QGroupBox*>(container);
    const QRect room = group ? group->contentsRect() : container->rect();
    std::vector<const QWidget*> controls;
    for (const QWidget* w : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->isVisibleTo(dialog) && !w->isWindow())
            controls.push_back(w);
    for (size_t i = 0; i < controls.size(); ++i) {
        const QWidget* w = controls[i];
        if (!room.contains(w->geometry()))
            faults << Describe(w) + QStringLiteral(" leaves the room of ") + Describe(container);
        if (const QString why = ClippedBy(w); !why.isEmpty())
            faults << Describe(w) + QStringLiteral(" is cut: ") + why;
        for (size_t j = i + 1; j < controls.size(); ++j)
            if (w->geometry().intersects(controls[j]->geometry()))
                faults << Describe(w) + QStringLiteral(" overlaps ") + Describe(controls[j]);
        if (qobject_cast<const QGroupBox*>(w))
            CollectFaults(dialog, w, faults);
    }
}

// Right edge of the widest text the font gives any label of the dialog.
int WidestLabelEnd(const QWidget* dialog)
{
    int end = 0;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        end = std::max(end, label->mapTo(dialog, QPoint(0, 0)).x() + label->sizeHint().width());
    return end;
}

struct TDialogCase {
    const char* name;
    std::function<std::unique_ptr<QDialog>(MainWindowFixture&)> make;
    QSize classic;   // the size the dialog was first drawn at
    int addedHeight; // rows added since
    int titles;      // frame titles stacked from top to bottom
    int addedWidth = 0; // columns added since
};

class DialogLayout : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        WriteSettings([](TConf& conf) {
            AddChannel(conf, "one", "Radio A").maxFileMinutes = 60;
            conf.devices[0]->sampleRate = 22050; // shows the red warning
        });
        MakeForm();
    }

    TConfDevice* FirstDevice() { return Config().DeviceAt(0); }
};

TEST_F(DialogLayout, EveryControlFitsAndEveryDialogStaysNearItsClassicSize)
{
    const TDialogCase cases[] = {
        {"channel",
         [](MainWindowFixture& f) {
             auto d = MakeChannelDialog(f.Config(), &f.Devices(), *f.Channels().recChannels.at(0));
             return std::unique_ptr<QDialog>(std::move(d));
         },
         {485, 372}, 48 + 72, 4}, // the alarm limits: two rows in a frame of their own
        {"device",
         [](MainWindowFixture& f) {
             auto d = std::make_unique<TFormDeviceParams>(nullptr);
             d->confDevice = f.Config().DeviceAt(0);
             return std::unique_ptr<QDialog>(std::move(d));
         },
         {378, 197}, 0, 2},
        {"devices",
         [](MainWindowFixture& f) {
             auto d = std::make_unique<TFormConfDevices>(&f.Catalogue(), nullptr);
             d->workConf = &f.Config();
             return std::unique_ptr<QDialog>(std::move(d));
         },
         {636, 265}, 0, 0, 200}, // the description column
        {"remote", [](MainWindowFixture& f) { return std::unique_ptr<QDialog>(new TFormRemoteParams(f.Config(), nullptr)); },
         {372, 164}, 48, 0}, // the code's warning and the clients' folder
        {"about", [](MainWindowFixture& f) { return std::unique_ptr<QDialog>(new TFormAbout(f.Config().version, nullptr)); }, {432, 249}, 0, 0},
        {"storage", [](MainWindowFixture& f) { return std::unique_ptr<QDialog>(new TFormStorageParams(f.Config(), nullptr)); },
         {}, 0, 0}, // new: no classic size to keep
        {"alarms", [](MainWindowFixture& f) { return std::unique_ptr<QDialog>(new TFormAlarmParams(f.Config(), nullptr)); },
         {}, 0, 0}, // new as well
    };
    for (const TDialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QDialog> dialog = c.make(*this);
        dialog->show();
        QApplication::processEvents();
        QStringList faults;
        CollectFaults(dialog.get(), dialog.get(), faults);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
        std::printf("%s: %dx%d (classic %dx%d)\n", c.name, dialog->width(), dialog->height(), c.classic.width(),
                    c.classic.height());

        // Wider than classic only as far as the widest text needs, plus a
        // little for the wider font throughout and the added columns; taller
        // only by the titles that Qt puts above the frames and by the added
        // rows.
        if (c.classic.isEmpty())
            continue;
        const int allowedWidth =
            std::max(c.classic.width() + c.addedWidth + 32, WidestLabelEnd(dialog.get()) + 12);
        EXPECT_LE(dialog->width(), allowedWidth) << "classic width " << c.classic.width();
        EXPECT_LE(dialog->height(), c.classic.height() + c.addedHeight + 10 * c.titles);
    }
}

} // namespace
