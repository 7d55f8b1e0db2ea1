// What the channel dialog's OK refuses, without the dialog: every message
// the user can be shown, and the edits it lets through.
#include "dialogs/FormChannelParams.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

TEST(ChannelParamsCheck, EachRefusalAndWhatPasses)
{
    // Each entry pairs a device name with its sample rate. The bit-rate check uses the rate of the
    // device the channel names, and the cases below show that an empty name, or one not found
    // here, skips that check.
    const std::vector<TDeviceChoice> devices = {{"Radio A", 11025}, {"Radio B", 44100}};
    // A channel the dialog lets through as it is.
    TConfChannel valid;
    valid.name = "one";
    valid.deviceName = "Radio A";
    valid.path = "/srv/rec";
    valid.prefix = "p_";
    valid.suffix = "_s";
    // recMode 1 is MP3, so the bit rate is checked. With 24 on Radio A at 11025 Hz the record
    // passes, and each case below changes only what it needs from here.
    valid.recMode = 1;
    valid.mp3BitRate = 24;
    // An empty `edit` leaves the copy of `valid` as it is. `minutes` is the raw text of the
    // file-length field, so it is handed over as text, blanks and all.
    struct Case {
        const char* what;
        std::function<void(TConfChannel&)> edit;
        const char* minutes;
        const char* message; // nullptr: accepted
    };
    // Only one message comes back per call, so the order of checks matters: "name checked first"
    // has three faults (name, path, and the minutes "x") and still gets only the name message. The
    // bit-rate cases show that a rate of 0 is refused in WAV mode too.
    const Case cases[] = {
        {"as it is", {}, "0", nullptr},
        {"blanks around the minutes", {}, " 1440 ", nullptr},
        {"no name", [](TConfChannel& c) { c.name.clear(); }, "0", "Название канала не может быть пустым"},
        {"no path", [](TConfChannel& c) { c.path.clear(); }, "0", "Путь к файлам не может быть пустым"},
        {"name checked first", [](TConfChannel& c) { c.name.clear(); c.path.clear(); }, "x",
         "Название канала не может быть пустым"},
        {"slash in prefix", [](TConfChannel& c) { c.prefix = "../x"; }, "0",
         "Префикс имени файла не может содержать символ \"/\""},
        {"slash in suffix", [](TConfChannel& c) { c.suffix = "a/b"; }, "0",
         "Суффикс имени файла не может содержать символ \"/\""},
        {"too many minutes", {}, "1441", "Длина файла — целое число минут от 0 до 1440"},
        {"negative minutes", {}, "-5", "Длина файла — целое число минут от 0 до 1440"},
        {"no minutes", {}, "", "Длина файла — целое число минут от 0 до 1440"},
        {"no bit rate", [](TConfChannel& c) { c.mp3BitRate = 0; }, "0", "Не выбран битрейт MP3"},
        {"no bit rate, WAV", [](TConfChannel& c) { c.mp3BitRate = 0; c.recMode = 0; }, "0", "Не выбран битрейт MP3"},
        {"bit rate the device cannot carry",
         [](TConfChannel& c) {
             // Radio B runs at 44100 Hz, and 144 kbit/s at that rate is refused in MP3. The next
             // two cases keep the same pair and pass: one in WAV, and one with no device named.
             c.deviceName = "Radio B";
             c.mp3BitRate = 144;
         },
         "0", "Битрейт MP3 144 кбит/с невозможен при частоте 44100 Гц"},
        {"the same as WAV",
         [](TConfChannel& c) {
             c.deviceName = "Radio B";
             c.mp3BitRate = 144;
             c.recMode = 0;
         },
         "0", nullptr},
        {"the same without a device",
         [](TConfChannel& c) {
             c.deviceName.clear();
             c.mp3BitRate = 144;
         },
         "0", nullptr},
        {"alarm limits at their ends",
         [](TConfChannel& c) {
             // The upper ends themselves are accepted, so the ranges are inclusive: 10080 for
             // silence, 1440 for open and dead. One past the end, or -1, is refused in the cases
             // that follow.
             c.silenceAlarmMinutes = 10080;
             c.openAlarmMinutes = 1440;
             c.deadAlarmMinutes = 1440;
         },
         "0", nullptr},
        {"silence past its limit", [](TConfChannel& c) { c.silenceAlarmMinutes = 10081; }, "0",
         "Сигнализация «Нет передач» — целое число минут от 0 до 10080"},
        {"open past its limit", [](TConfChannel& c) { c.openAlarmMinutes = 1441; }, "0",
         "Сигнализация «Запись идёт» — целое число минут от 0 до 1440"},
        {"dead below zero", [](TConfChannel& c) { c.deadAlarmMinutes = -1; }, "0",
         "Сигнализация «Нет сигнала» — целое число минут от 0 до 1440"},
        {"the same on a device not offered",
         [](TConfChannel& c) {
             // No entry in `devices` matches this name, so there is no rate to check the 144
             // against and the record passes.
             c.deviceName = "Radio C";
             c.mp3BitRate = 144;
         },
         "0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for every case, so no edit carries over into the next.
        TConfChannel edited = valid;
        if (c.edit)
            c.edit(edited);
        // The minutes text goes through QString::fromUtf8 unchanged, so " 1440 " passes because
        // the check itself trims it, while "" and "-5" are refused.
        const std::optional<QString> refusal = ValidateChannelParams(edited, devices, QString::fromUtf8(c.minutes));
        // When acceptance is expected, the streamed text shows whatever refusal came back. When a
        // refusal is expected, an acceptance prints as "(accepted)", so a mismatch still reads
        // plainly.
        if (c.message == nullptr)
            EXPECT_FALSE(refusal.has_value()) << refusal.value_or(QString()).toStdString();
        else
            EXPECT_EQ(refusal.value_or(QStringLiteral("(accepted)")).toStdString(), c.message);
    }
}

} // namespace
