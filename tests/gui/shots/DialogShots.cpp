// Takes a picture of each settings dialog, filled with sample values, for
// looking them over: dialog_shots <output folder>. Run it under a real X
// server (scripts/dialog_screenshots.sh does it under Xvfb).
#include "capture/RecDevInfoList.h"
#include "config/Conf.h"
#include "dialogs/FormAbout.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormDeviceParams.h"
#include "dialogs/FormRemoteParams.h"
#include "remote/ConnectionHandler.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPixmap>
#include <QTableWidget>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

// Shows the dialog and pumps events twenty times, 10 ms apart (about 200 ms), then grabs the
// widget into the given file. It prints "wrote" or "FAILED" with the file name and hides the
// dialog again. The return value is whether the image could be saved.
bool Shoot(QDialog& dialog, const QString& file)
{
    dialog.show();
    // Let the window reach the server and paint before it is grabbed.
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    const bool saved = dialog.grab().save(file);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(file));
    dialog.hide();
    return saved;
}

// Appends a device with the given name, rate and gains to conf, which owns it through its
// unique_ptr.
void AddDevice(TConf& conf, const char* name, int32_t rate, int32_t gainL, int32_t gainR)
{
    auto device = std::make_unique<TConfDevice>();
    device->name = name;
    device->sampleRate = rate;
    device->gainL = gainL;
    device->gainR = gainR;
    conf.devices.push_back(std::move(device));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The first argument is the output folder, and the current folder is used without one. mkpath
    // also creates missing parents.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);

    // The names fill the device list that the dialogs read through the global RecDevInfoList. The
    // global points at this local object and is reset to null before main returns.
    TRecDevInfoList catalogue;
    for (const char* name : {"default", "pulse", "radio1", "radio2", "HDA Intel PCH: ALC892 Analog (hw:0,0)"}) {
        auto info = std::make_unique<TRecDevInfo>();
        info->name = name;
        catalogue.items.push_back(std::move(info));
    }
    RecDevInfoList = &catalogue;

    TConf conf;
    conf.version = "1.0.0.34";
    conf.remoteEnabled = true;
    conf.port = 5000;
    conf.maxConn = 10;
    conf.accessCode = "q7m2x9c4v1b8n5z3k6p0w";
    // Conf points at the local conf, and ConnectCount is set to 2, before any dialog is built.
    Conf = &conf;
    ConnectCount = 2;

    TConf workConf;
    AddDevice(workConf, "radio1", 11025, 6, 0);
    // The second device's name is not in the catalogue above, while "radio1" is.
    AddDevice(workConf, "USB Audio Device (unplugged)", 22050, 0, 20);

    // ok is cleared by any failed picture, and main then returns 1.
    bool ok = true;
    {
        TFormConfDevices dialog(nullptr);
        dialog.workConf = &workConf;
        // The third row of the table is selected before the picture is taken.
        dialog.StringGridAll->setCurrentCell(2, 0);
        ok &= Shoot(dialog, out + "/dialog-devices.png");
    }
    {
        TFormDeviceParams dialog(nullptr);
        dialog.confDevice = workConf.DeviceAt(1);
        ok &= Shoot(dialog, out + "/dialog-device-params.png");
    }
    {
        TFormRemoteParams dialog(nullptr);
        ok &= Shoot(dialog, out + "/dialog-remote.png");
    }
    {
        TFormAbout dialog(nullptr);
        ok &= Shoot(dialog, out + "/dialog-about.png");
    }
    Conf = nullptr;
    RecDevInfoList = nullptr;
    return ok ? 0 : 1;
}
