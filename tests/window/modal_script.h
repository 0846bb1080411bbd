// Drives the modal dialogs that a command opens, one action per dialog in the
// order they appear. Armed before the click that opens the first one; a timer
// looks for the active modal widget, so the test never blocks in exec().
#pragma once

#include <chrono>
#include <deque>
#include <functional>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class TModalScript : public QObject {
public:
    using TAction = std::function<void(QWidget*)>;

    TModalScript()
    {
        Timer_.setInterval(10);
        QObject::connect(&Timer_, &QTimer::timeout, this, [this] { Poll(); });
        Timer_.start();
    }

    // The action must close the dialog it is given.
    void Then(TAction action) { Actions_.push_back(std::move(action)); }

    int Handled() const { return Handled_; }
    int Pending() const { return static_cast<int>(Actions_.size()); }
    // Dialogs that appeared with no action left for them, or that their action
    // left open for too long (closed by rejecting, so a test fails instead of
    // hanging).
    int Unexpected() const { return Unexpected_; }

private:
    void Poll()
    {
        if (Current_ && !Current_->isVisible())
            Current_ = nullptr;
        if (Current_ && std::chrono::steady_clock::now() - HandledAt_ > kStuckAfter) {
            ++Unexpected_;
            if (auto* dialog = qobject_cast<QDialog*>(Current_.data()))
                dialog->reject();
            Current_ = nullptr;
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == Current_ || !modal->isVisible())
            return;
        Current_ = modal;
        HandledAt_ = std::chrono::steady_clock::now();
        if (Actions_.empty()) {
            ++Unexpected_;
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            return;
        }
        TAction action = std::move(Actions_.front());
        Actions_.pop_front();
        ++Handled_;
        action(modal);
    }

    static constexpr std::chrono::seconds kStuckAfter{20};

    QTimer Timer_;
    std::chrono::steady_clock::time_point HandledAt_;
    std::deque<TAction> Actions_;
    QPointer<QWidget> Current_;
    int Handled_ = 0;
    int Unexpected_ = 0;
};
