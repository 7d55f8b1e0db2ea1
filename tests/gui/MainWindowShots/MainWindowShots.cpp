// Pictures of the main window and of the channel parameters dialog as a
// user sees them: main_window_shots <output folder>. Run it on a real X
// server (scripts/screenshots.sh does it under Xvfb); the pictures are taken
// from the screen with ImageMagick's import.
//
// Three channels on a fake capture device: one recording a loud signal, one
// idle on a quiet one, one whose device is missing.
#include "capture/FakeCaptureLayer.h"
#include "config/Conf.h"
#include "shell/MainWindow.h"
#include "rows/ChannelIndicator.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <numbers>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 11025;

bool ImportScreen(const QRect& area, const QString& file)
{
    const QString crop =
        QStringLiteral("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y());
    const int rc = QProcess::execute(QStringLiteral("import"),
                                     {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"), crop,
                                      QStringLiteral("+repage"), file});
    std::printf("%s %s\n", rc == 0 ? "wrote" : "FAILED", qPrintable(file));
    return rc == 0;
}

void WriteSettings(const QString& workDir)
{
    TConf conf;
    conf.LoadSettings();
    conf.left = 40;
    conf.top = 40;
    conf.width = 590;
    conf.height = 182;
    conf.remoteEnabled = false;
    auto device = std::make_unique<TConfDevice>();
    device->name = "Radio A";
    conf.devices.push_back(std::move(device));

    struct Channel {
        const char* name;
        const char* info;
        const char* device;
        int side;
        int level;
    };
    const Channel channels[] = {
        {"Диспетчер", "145.500 МГц", "Radio A", 0, -35},
        {"Борт 12", "Канал 2", "Radio A", 1, -25},
        {"Резерв", "USB-приёмник", "USB Audio", 0, -20},
    };
    for (const Channel& c : channels) {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        const int index = static_cast<int>(conf.channels.size()) - 1;
        conf.InitNewChannel(index);
        TConfChannel& channel = *conf.channels.back();
        channel.name = c.name;
        channel.info = c.info;
        channel.deviceName = c.device;
        channel.stereoChan = static_cast<uint8_t>(c.side);
        channel.level = c.level;
        channel.recVox = true;
        channel.path = (workDir + QStringLiteral("/Records/") + QString::fromUtf8(c.name)).toStdString();
        channel.prefix = "rx_";
    }
    conf.SaveSettings();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrova"));
    QFont uiFont = QApplication::font();
    uiFont.setPixelSize(11);
    QApplication::setFont(uiFont);
    const QString out = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".")).absolutePath();
    QDir().mkpath(out);

    QTemporaryDir work;
    if (!work.isValid() || !QDir::setCurrent(work.path()))
        return 1;
    WriteSettings(work.path());

    TFakeCaptureLayer fake;
    fake.deviceNames = {"Radio A"};
    SetCaptureLayer(&fake);

    TProgram program;
    auto form = std::make_unique<TMainWindow>(program);
    form->show();

    // The fake device delivers sound in real time: a loud warbling tone on
    // the left, a faint one on the right.
    QElapsedTimer clock;
    clock.start();
    uint64_t framesSent = 0;
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const uint64_t due = static_cast<uint64_t>(clock.elapsed()) * kRate / 1000;
        if (due <= framesSent)
            return;
        std::vector<int16_t> frames;
        for (uint64_t n = framesSent; n < due; ++n) {
            const double t = static_cast<double>(n) / kRate;
            const double warble = 0.75 + 0.25 * std::sin(2 * std::numbers::pi * 3 * t);
            frames.push_back(static_cast<int16_t>(11000 * warble * std::sin(2 * std::numbers::pi * 700 * t)));
            frames.push_back(static_cast<int16_t>(220 * std::sin(2 * std::numbers::pi * 400 * t)));
        }
        fake.Fire(fake.HandleOf(0), frames.data(), static_cast<uint32_t>(due - framesSent));
        framesSent = due;
    });
    feeder.start(20);

    int failures = 0;
    QTimer::singleShot(2500, [&] {
        if (!ImportScreen(form->frameGeometry(), out + QStringLiteral("/main-window.png")))
            ++failures;
        // The dialog of the recording channel, over the window.
        QTimer::singleShot(800, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (!dialog || !ImportScreen(dialog->frameGeometry(), out + QStringLiteral("/channel-dialog.png")))
                ++failures;
            if (auto* d = qobject_cast<QDialog*>(dialog))
                d->reject();
            QTimer::singleShot(100, [&] { form->close(); });
        });
        auto* row = static_cast<TChannelIndicator*>(ChannelsObjects->indicators.at(0).get());
        row->ButtonSet->click();
    });

    app.exec();
    feeder.stop();
    form.reset();
    SetCaptureLayer(nullptr);
    return failures == 0 ? 0 : 1;
}
