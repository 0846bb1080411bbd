#include "comselect.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "net_address.h"

namespace {

// On Windows the ports are COM1..COMn and the list is complete. Elsewhere the
// system's list never holds pseudo-terminals or other virtual ports, so the
// user must be able to type any device path.
#ifdef Q_OS_WIN
constexpr bool kTypedPathAllowed = false;
#else
constexpr bool kTypedPathAllowed = true;
#endif

constexpr const char* kChooseAnother = "Please choose another port.";

// Whether a typed name can be taken as the port. The port chosen is kept for
// the rest of the run, so a typo must not get that far: the name must be a
// file that exists - a device, or a link to one that is there now - or a
// well-formed network port (socket://HOST:PORT, rfc2217://HOST:PORT), which
// is only reached when the upload connects. For a malformed network port
// `whyNot` gets the reason.
bool IsUsableTypedPort(const QString& name, QString& whyNot)
{
    const std::string text = name.toStdString();
    if (IsNetPortName(text)) {
        std::string reason;
        if (ParseNetPortName(text, &reason))
            return true;
        whyNot = QStringLiteral("Invalid network port \"%1\": %2").arg(name, QString::fromStdString(reason));
        return false;
    }
    return !name.isEmpty() && QFileInfo::exists(name);
}

} // namespace

TComSelectForm::TComSelectForm(const std::vector<TPortInfo>& ports, QWidget* parent)
    : QDialog(parent), Ports_(ports)
{
    setWindowTitle(QStringLiteral("Select Port"));
    setObjectName(QStringLiteral("ComSelectForm"));

    auto* lblLine1 = new QLabel(QStringLiteral("The configured serial port is not valid."), this);
    lblLine2 = new QLabel(QString::fromLatin1(kChooseAnother), this);
    lblLine2->setObjectName(QStringLiteral("lblLine2"));

    cbxPort = new QComboBox(this);
    cbxPort->setObjectName(QStringLiteral("cbxPort"));
    cbxPort->setEditable(kTypedPathAllowed);
    if (kTypedPathAllowed) {
        // A typed path is returned as typed: no completion that would turn
        // "/dev/tty" into the first listed port, and Enter must not add the
        // text to the list (it accepts the prompt instead).
        cbxPort->setCompleter(nullptr);
        cbxPort->setInsertPolicy(QComboBox::NoInsert);
        cbxPort->lineEdit()->setPlaceholderText(QStringLiteral("/dev/ttyUSB0"));
    }
    // An entry opens its port by the stable name where it has one: an adapter
    // plugged out and back in may come back as another /dev/ttyUSBn, and the
    // port chosen here is kept for the whole run.
    for (const TPortInfo& port : Ports_) {
        cbxPort->addItem(EntryText(port), QString::fromStdString(port.ById.empty() ? port.Device : port.ById));
        if (!port.ById.empty())
            cbxPort->setItemData(cbxPort->count() - 1, QString::fromStdString(port.ById), Qt::ToolTipRole);
    }
    if (!Ports_.empty())
        cbxPort->setCurrentIndex(0);
    cbxPort->setMinimumContentsLength(28);
    cbxPort->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);

    btnOk = new QPushButton(QStringLiteral("OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbxPort, &QComboBox::currentTextChanged, this, &TComSelectForm::UpdateOkButton);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblLine1);
    layout->addWidget(lblLine2);
    layout->addSpacing(6);
    layout->addWidget(cbxPort);
    layout->addSpacing(6);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    UpdateOkButton();
    cbxPort->setFocus();
}

QString TComSelectForm::EntryText(const TPortInfo& port)
{
    const QString device = QString::fromStdString(port.Device);
    if (!kTypedPathAllowed)
        return device;
    // The stable name without its folder (which every one shares), the
    // device it stands for now beside it.
    if (!port.ById.empty())
        return QFileInfo(QString::fromStdString(port.ById)).fileName() + QStringLiteral(" (") + device +
               QLatin1Char(')');
    if (!port.Description.empty())
        return device + QStringLiteral(" \u2013 ") + QString::fromStdString(port.Description);
    return device;
}

bool TComSelectForm::EntryChosen() const
{
    // An entry's text is a description, not a path: as long as the text is the
    // entry's own, the entry's device is meant.
    const int index = cbxPort->currentIndex();
    return index >= 0 && cbxPort->currentText() == cbxPort->itemText(index);
}

std::string TComSelectForm::ChosenPort() const
{
    if (EntryChosen())
        return cbxPort->itemData(cbxPort->currentIndex()).toString().toStdString();
    if (!kTypedPathAllowed)
        return {};
    return cbxPort->currentText().trimmed().toStdString();
}

bool TComSelectForm::ChoiceAcceptable(QString* whyNot) const
{
    const std::string port = ChosenPort();
    if (port.empty())
        return false;
    // The system listed the entries' ports; a typed name is looked at.
    QString reason;
    if (EntryChosen() || IsUsableTypedPort(QString::fromStdString(port), reason))
        return true;
    if (whyNot)
        *whyNot = reason;
    return false;
}

// The second line says why a malformed network port is refused, in the
// parser's words; otherwise it asks for another port.
void TComSelectForm::UpdateOkButton()
{
    QString whyNot;
    btnOk->setEnabled(ChoiceAcceptable(&whyNot));
    lblLine2->setText(whyNot.isEmpty() ? QString::fromLatin1(kChooseAnother) : whyNot);
}

// The name is looked at again as the prompt closes: the file it named may have
// gone since it was typed.
void TComSelectForm::accept()
{
    UpdateOkButton();
    if (btnOk->isEnabled())
        QDialog::accept();
}

std::optional<std::string> TComSelectForm::Ask(const std::vector<TPortInfo>& ports, QWidget* parent)
{
    TComSelectForm form(ports, parent);
    if (form.exec() != QDialog::Accepted)
        return std::nullopt;
    std::string chosen = form.ChosenPort();
    if (chosen.empty())
        return std::nullopt;
    return chosen;
}
