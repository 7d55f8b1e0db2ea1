// Where the program's errors reach the user: a failed tick goes to the error
// box, an error of the shut-down to the event log, and one that must be seen
// before teardown goes on to a message box. Without a window (--headless)
// the box and the message box write to the event log instead.
#pragma once

class TProgram;

void ReportToUser(TProgram& program);
