#include "comselect.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// On Windows the ports are COM1..COMn and the list is complete. Elsewhere the
// system's list never holds pseudo-terminals or other virtual ports, so the
// user must be able to type any device path.
#ifdef Q_OS_WIN
constexpr bool kTypedPathAllowed = false;
#else
constexpr bool kTypedPathAllowed = true;
#endif

} // namespace

TComSelectForm::TComSelectForm(const std::vector<TPortInfo>& ports, QWidget* parent)
    : QDialog(parent), Ports_(ports)
{
    setWindowTitle(QStringLiteral("Select Port"));
    setObjectName(QStringLiteral("ComSelectForm"));

    auto* lblLine1 = new QLabel(QStringLiteral("The configured serial port is not valid."), this);
    auto* lblLine2 = new QLabel(QStringLiteral("Please choose another port."), this);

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
    for (const TPortInfo& port : Ports_)
        cbxPort->addItem(EntryText(port), QString::fromStdString(port.Device));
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
    QString text = QString::fromStdString(port.Device);
    if (!kTypedPathAllowed)
        return text;
    if (!port.Description.empty())
        text += QStringLiteral(" \u2013 ") + QString::fromStdString(port.Description);
    if (!port.ById.empty())
        text += QStringLiteral(" (") + QString::fromStdString(port.ById) + QLatin1Char(')');
    return text;
}

std::string TComSelectForm::ChosenPort() const
{
    const int index = cbxPort->currentIndex();
    const QString text = cbxPort->currentText();
    // An entry's text is a description, not a path: as long as the text is the
    // entry's own, the entry's device is meant.
    if (index >= 0 && text == cbxPort->itemText(index))
        return cbxPort->itemData(index).toString().toStdString();
    if (!kTypedPathAllowed)
        return {};
    return text.trimmed().toStdString();
}

void TComSelectForm::UpdateOkButton()
{
    btnOk->setEnabled(!ChosenPort().empty());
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
