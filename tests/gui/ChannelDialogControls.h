// The channel dialog's controls, found by their object names, for tests
// that fill the form as a user would: `d.EditName->setText(...)`, and the
// dialog itself behind `->`.
#pragma once

#include "dialogs/FormChannelParams.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include <stdexcept>
#include <string>

// Wraps a channel dialog so that tests reach its controls by object name. Every pointer below is
// looked up once, as the wrapper is built. A missing or renamed control therefore fails at
// construction with std::logic_error rather than later as a null pointer. The wrapper holds only a
// reference, so it must not outlive the dialog.
struct TChannelDialogControls {
    explicit TChannelDialogControls(TFormChannelParams& dialog) : form(dialog) {}

    // The arrow forwards to the dialog, so `d->Channel()` calls the dialog's own methods, while
    // `d.EditName` reaches a control.
    TFormChannelParams* operator->() const { return &form; }

    // Declared before all the control pointers. Members are initialised in declaration order, so
    // `form` is bound before their default initialisers call Find on it.
    TFormChannelParams& form;

    template <class T>
    T* Find(const char* name) const
    {
        // findChild searches all descendants, not only direct children, for an object of type T
        // with this objectName. A control of a different type with the same name does not match.
        T* control = form.findChild<T*>(QLatin1String(name));
        if (control == nullptr)
            throw std::logic_error(std::string("the channel dialog has no ") + name);
        return control;
    }

    // Each default member initialiser calls Find during construction, so adding a control means
    // adding its name here exactly as the dialog sets it.
    QLineEdit* const EditName = Find<QLineEdit>("EditName");
    QPushButton* const ButtonOk = Find<QPushButton>("ButtonOk");
    QPushButton* const ButtonDel = Find<QPushButton>("ButtonDel");
    QPushButton* const ButtonCancel = Find<QPushButton>("ButtonCancel");
    QComboBox* const ComboBoxDevice = Find<QComboBox>("ComboBoxDevice");
    QComboBox* const ComboBoxStereoChan = Find<QComboBox>("ComboBoxStereoChan");
    QLabel* const LabelSampleRate = Find<QLabel>("LabelSampleRate");
    QSlider* const TrackBarTimeOn = Find<QSlider>("TrackBarTimeOn");
    QLabel* const LabelTimeOn = Find<QLabel>("LabelTimeOn");
    QSlider* const TrackBarTimeOff = Find<QSlider>("TrackBarTimeOff");
    QLabel* const LabelTimeOff = Find<QLabel>("LabelTimeOff");
    QSlider* const TrackBarPreRec = Find<QSlider>("TrackBarPreRec");
    QLabel* const LabelPreRec = Find<QLabel>("LabelPreRec");
    QSlider* const TrackBarMinDur = Find<QSlider>("TrackBarMinDur");
    QLabel* const LabelMinDur = Find<QLabel>("LabelMinDur");
    QCheckBox* const checkBoxRemoveSilence = Find<QCheckBox>("checkBoxRemoveSilence");
    QComboBox* const ComboBoxRecMode = Find<QComboBox>("ComboBoxRecMode");
    QLabel* const LabelMp3BitRate = Find<QLabel>("LabelMp3BitRate");
    QComboBox* const ComboBoxBitRate = Find<QComboBox>("ComboBoxBitRate");
    QLineEdit* const EditPath = Find<QLineEdit>("EditPath");
    QLineEdit* const EditFolder = Find<QLineEdit>("EditFolder");
    QLineEdit* const EditPrefix = Find<QLineEdit>("EditPrefix");
    QCheckBox* const CheckBoxAddDate = Find<QCheckBox>("CheckBoxAddDate");
    QLineEdit* const EditSuffix = Find<QLineEdit>("EditSuffix");
    QCheckBox* const CheckBoxTags = Find<QCheckBox>("CheckBoxTags");
    QLineEdit* const EditMaxFileMinutes = Find<QLineEdit>("EditMaxFileMinutes");
    QSpinBox* const SpinBoxSilenceAlarm = Find<QSpinBox>("SpinBoxSilenceAlarm");
    QSpinBox* const SpinBoxOpenAlarm = Find<QSpinBox>("SpinBoxOpenAlarm");
    QSpinBox* const SpinBoxDeadAlarm = Find<QSpinBox>("SpinBoxDeadAlarm");
};
