// Carrying out the channel dialog's OK: the user's edits of one channel
// reach its live record, the settings file and its recorder.
#pragma once

class TConf;
class TConfChannel;
class TRecChannel;

// Ends what `recorder` is doing (both switches off, the recording in
// progress finished), copies the fields the channel dialog edits from
// `edited` into the recorder's record (name, device and side, info, timing,
// files, alarm limits; the threshold and the VOX switch stay as they are,
// which a remote client may have changed in the meantime; the alarm monitor
// reads the limits at its next step), saves the settings and binds
// the recorder afresh. Each step under the Configuration lock. A failed
// save throws: the record holds the edits then, the recorder stays stopped
// and is not bound afresh.
void ApplyChannelParams(TConf& conf, TRecChannel& recorder, const TConfChannel& edited);
