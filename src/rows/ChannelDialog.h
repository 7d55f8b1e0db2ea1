// The channel dialog as a row's SET button opens it: on a copy of the
// channel's record, offering the opened devices, its OK carried out on the
// live channel.
#pragma once

#include "dialogs/FormChannelParams.h"

#include <functional>
#include <memory>
#include <vector>

class TConf;
class TRecChannel;
class TRecDevices;

// Every opened device by name and sample rate, in the devices' order; none
// without devices.
std::vector<TDeviceChoice> DeviceChoices(const TRecDevices* devices);

// The dialog for `recorder`'s channel, on a copy of its record taken under
// the Configuration lock. Its OK applies the edits (ApplyChannelParams); a
// confirmed deletion sets the recorder's deleteRequested for the next tick.
// `alive` tells whether the recorder is still there, as a tick may delete
// the channel while the dialog is open; once it is not, the dialog's answer
// goes nowhere. Without `alive` the recorder must outlive the dialog.
std::unique_ptr<TFormChannelParams> MakeChannelDialog(TConf& conf, const TRecDevices* devices, TRecChannel& recorder,
                                                      std::function<bool()> alive = {}, QWidget* owner = nullptr);
