/*
 * Builds a channel dialog on a copy of the channel's record and lists the opened devices. OK and a
 * confirmed deletion are the only paths back to the live recorder, and both first check the
 * `alive` callback.
 */
#include "rows/ChannelDialog.h"

#include "capture/RecDevices.h"
#include "channels/ChannelParams.h"
#include "config/Conf.h"
#include "platform/NamedLock.h"
#include "recording/RecChannel.h"

std::vector<TDeviceChoice> DeviceChoices(const TRecDevices* devices)
{
    std::vector<TDeviceChoice> choices;
    if (devices == nullptr)
        return choices;
    for (int i = 0; i < devices->Count(); ++i)
        choices.push_back({devices->ItemAt(i)->name, devices->ItemAt(i)->sampleRate});
    return choices;
}

std::unique_ptr<TFormChannelParams> MakeChannelDialog(TConf& conf, const TRecDevices* devices, TRecChannel& recorder,
                                                      std::function<bool()> alive, QWidget* owner)
{
    // A remote client may change the record at any time.
    TConfChannel copy;
    {
        TLockGuard guard(conf.confLock);
        copy = *recorder.conf;
    }
    auto dialog = std::make_unique<TFormChannelParams>(copy, DeviceChoices(devices), owner);
    // An empty `alive` counts as alive, so the dialog's answer always reaches the recorder.
    const auto there = [alive] { return !alive || alive(); };
    dialog->onOk = [&conf, &recorder, there](const TConfChannel& edited) {
        if (there())
            ApplyChannelParams(conf, recorder, edited);
    };
    TFormChannelParams* form = dialog.get();
    // `finished` fires on every close, whether accepted or rejected, so the deletion check belongs
    // here. Using `form` as context drops the connection when the form is destroyed.
    QObject::connect(form, &QDialog::finished, form, [form, &recorder, there] {
        if (form->DeleteRequested() && there())
            recorder.deleteRequested = true;
    });
    return dialog;
}
