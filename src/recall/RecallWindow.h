// The recordings window: the calls of the index, found by channel, time,
// length and text, newest first, with new ones coming in at the top as they
// finish; played back in the window (one call, or the chosen ones one after
// another), put under legal hold, and exported for an incident.
//
// The index is read on a thread of the window's own (IndexWorker.h), the
// export runs on another; the window itself never waits for either.
#pragma once

#include "app/Program.h"
#include "index/CallRow.h"

#include <QElapsedTimer>
#include <QMediaPlayer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QAudioOutput;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QDoubleSpinBox;
class QFile;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSlider;
class QTableWidget;
class QThread;
class TIndexWorker;

// Qt Multimedia on Debian 12 has two backends: GStreamer's needs plugin
// packages a recorder has no use for, FFmpeg's only the libav libraries the
// Qt library depends on anyway. Takes FFmpeg's unless QT_MEDIA_BACKEND names
// one; called before the first player is made, while no thread reads the
// environment.
void ChooseMediaBackend();

class TRecallWindow : public QWidget {
    Q_OBJECT
public:
    // At most this many calls in the table, the newest.
    static constexpr int kShownLimit = 2000;
    enum TColumn { ColStart, ColChannel, ColLength, ColPeak, ColFile, ColLock, ColCount };

    // The index and the station are those of `program`'s settings now.
    explicit TRecallWindow(TProgram& program, QWidget* parent = nullptr);
    ~TRecallWindow() override;

    QListWidget* ListChannels;      // checked: these channels; none checked: every one
    QCheckBox* CheckFrom;
    QDateTimeEdit* EditFrom;
    QCheckBox* CheckTo;
    QDateTimeEdit* EditTo;
    QDoubleSpinBox* EditMinSeconds;
    QLineEdit* EditText;
    QTableWidget* TableCalls;
    QPushButton* ButtonPrevious;
    QPushButton* ButtonPause;
    QPushButton* ButtonNext;
    QSlider* SliderPosition;
    QLabel* LabelPosition;
    QComboBox* ComboSpeed;
    QPushButton* ButtonPlayInOrder;
    QPushButton* ButtonShowFolder;
    QPushButton* ButtonProtect;
    QPushButton* ButtonUnprotect;
    QPushButton* ButtonExport;
    QLabel* LabelNowPlaying;
    QLabel* LabelStatus;
    QMediaPlayer* Player;
    QAudioOutput* Output;

    // Asks the index again with the filter as it stands.
    void Refresh();
    // New calls are looked for on the program's tick at most this often.
    void SetRefreshInterval(int ms) { refreshMs_ = ms; }

    // The calls in the table, top first, and the selected ones.
    const std::vector<TCallRow>& Shown() const { return rows_; }
    std::vector<TCallRow> Selected() const;

    // Plays one call of the table.
    void PlayRow(int row);
    // Plays the selected calls one after another, oldest first.
    void PlayInOrder();
    // The call before (older) or after (newer) the one playing.
    void PlayNeighbour(int step);
    void TogglePause();
    void ShowInFolder();
    // Puts a legal hold on the selected calls or lifts it.
    void SetProtectedSelected(bool on);
    // Asks where, then exports the selected calls.
    void ExportClick();
    // The selected calls into the zip at `zipPath`.
    void ExportTo(const QString& zipPath);

signals:
    // The table holds a fresh answer of the index.
    void callsShown();
    // A call starts playing; its path as the index has it.
    void callStarted(const QString& path);
    // A call played to its end.
    void callEnded(const QString& path);
    // Legal holds were changed in the index.
    void protectionChanged();
    // An export ended: `error` is empty when the zip is whole.
    void exported(const QString& error);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    TCallQuery Query() const;
    void Show(const std::vector<TCallRow>& rows);
    void ShowError(const QString& text);
    void PlayCall(const TCallRow& call);
    void MediaStatus(QMediaPlayer::MediaStatus status);
    void ShowPosition();
    int RowOf(std::int64_t id) const;

    TProgram& program_;
    std::string station_;
    std::unique_ptr<TIndexWorker> worker_;
    std::vector<TCallRow> rows_;
    int serial_ = 0;            // of the last query asked
    int pending_ = 0;           // queries not answered yet
    int refreshMs_ = 3000;
    QElapsedTimer sinceRefresh_;
    QTimer filterDelay_;
    std::int64_t playingId_ = 0;
    QString playingPath_;
    std::vector<TCallRow> queue_; // what "play in order" has still to play
    std::unique_ptr<QFile> playingFile_;
    std::unique_ptr<QThread> exportThread_;
};
