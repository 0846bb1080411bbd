// TComSelectForm: the port prompt, shown by the window's port while no port is
// chosen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "comport.h"

class QComboBox;
class QLabel;
class QPushButton;

class TComSelectForm : public QDialog {
    Q_OBJECT
public:
    explicit TComSelectForm(const std::vector<TPortInfo>& ports, QWidget* parent = nullptr);

    // Shows the prompt modally; the chosen device, or nullopt for Cancel (or
    // the prompt closed by its frame).
    static std::optional<std::string> Ask(const std::vector<TPortInfo>& ports, QWidget* parent);

    // The device the prompt stands on now: the selected entry's port (by its
    // /dev/serial/by-id name where it has one), or the path or network port
    // typed in where typing is allowed. Empty when there is none.
    std::string ChosenPort() const;
    // Whether OK takes it: any entry of the list; a typed name only while it
    // names a file that exists or is a well-formed network port
    // (socket://HOST:PORT, rfc2217://HOST:PORT). For a malformed network
    // port `whyNot` (if given) gets the reason, which the prompt shows too.
    bool ChoiceAcceptable(QString* whyNot = nullptr) const;

    // How an entry reads in the list: the by-id name without its folder and
    // the device beside it ("usb-FTDI_FT232R_A1B2-if00-port0 (/dev/ttyUSB0)"),
    // or the device and its description.
    static QString EntryText(const TPortInfo& port);

public slots:
    void accept() override;

private:
    bool EntryChosen() const;
    void UpdateOkButton();

    std::vector<TPortInfo> Ports_;
    QLabel* lblLine2 = nullptr;
    QComboBox* cbxPort = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
};
