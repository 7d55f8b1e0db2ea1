/*
 * Converts alarm kinds to their text names and subject labels, and converts a name back to a kind.
 * AlarmKindOf inverts AlarmKindName by trying each kind in kAlarmKinds, so a name resolves only
 * for kinds listed there.
 */
#include "alarms/Alarm.h"

std::string_view AlarmKindName(TAlarmKind kind)
{
    switch (kind) {
    case TAlarmKind::Silence:
        return "silence";
    case TAlarmKind::Open:
        return "open";
    case TAlarmKind::Dead:
        return "dead";
    case TAlarmKind::DeviceLost:
        return "device_lost";
    case TAlarmKind::Overrun:
        return "overrun";
    case TAlarmKind::LowSpace:
        return "low_space";
    case TAlarmKind::Retention:
        return "retention";
    case TAlarmKind::WriteError:
        return "write_error";
    case TAlarmKind::IndexDown:
        return "index_down";
    }
    // Reached only for a value that matches no case, such as an integer cast to TAlarmKind.
    return "unknown";
}

std::string_view AlarmSubjectLabel(TAlarmKind kind)
{
    switch (kind) {
    case TAlarmKind::Silence:
    case TAlarmKind::Open:
    case TAlarmKind::Dead:
    case TAlarmKind::WriteError:
        return "channel";
    case TAlarmKind::DeviceLost:
    case TAlarmKind::Overrun:
        return "device";
    case TAlarmKind::LowSpace:
    case TAlarmKind::Retention:
        return "path";
    // An index outage concerns no single channel, device or path, so its label is empty.
    case TAlarmKind::IndexDown:
        break;
    }
    return "";
}

std::optional<TAlarmKind> AlarmKindOf(std::string_view name)
{
    for (TAlarmKind kind : kAlarmKinds)
        if (AlarmKindName(kind) == name)
            return kind;
    // Any name that matches no listed kind, including an empty one, gives no kind.
    return std::nullopt;
}
