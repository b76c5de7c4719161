// The uploader's window for tests: records every message with its kind and
// thread, answers every question from a script (then a default answer), and
// counts splash notes and event-processing calls. Never blocks on a dialog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uploader_window.h"

class TScriptedWindow : public IUploaderWindow {
 public:
  struct TMessage {
    std::string Text;
    TUp_MessageKind Kind;
    bool OnMainThread;
  };
  struct TQuestion {
    std::string Caption;
    std::string Text;
    bool Answer;
  };

  // The creating thread is the window's main thread.
  TScriptedWindow() : main_thread_(std::this_thread::get_id()) {}

  void OnMessage(TQZ_Uploader&, const std::string& Text, TUp_MessageKind Kind) override {
    std::function<void(const TMessage&)> hook;
    TMessage message{Text, Kind, std::this_thread::get_id() == main_thread_};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
      hook = on_message_;
      changed_.notify_all();
    }
    // While the message is shown (a window's error box holds its caller).
    if (hook) hook(message);
  }
  void SetOnMessage(std::function<void(const TMessage&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_message_ = std::move(hook);
  }
  bool AskYesNo(const std::string& Caption, const std::string& Text) override {
    return Answer(Caption, Text);
  }
  bool Confirm(const std::string& Caption, const std::string& Text) override {
    return Answer(Caption, Text);
  }
  void ShowSplash(const std::string& Text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    splashes_.push_back(Text);
  }
  bool IsMainThread() override { return std::this_thread::get_id() == main_thread_; }
  void ProcessEvents() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++process_events_;
      hook = on_process_events_;
    }
    if (hook) hook();
  }
  // Runs on every event-processing call (e.g. to move a test clock on).
  void SetOnProcessEvents(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_process_events_ = std::move(hook);
  }

  // The answers of the next questions, in order; later ones get DefaultAnswer.
  void ScriptAnswers(std::initializer_list<bool> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.insert(answers_.end(), answers);
  }
  void SetDefaultAnswer(bool answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_answer_ = answer;
  }

  std::vector<TMessage> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<TQuestion> Questions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_;
  }
  std::vector<std::string> Splashes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return splashes_;
  }
  int ProcessEventsCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_events_;
  }
  bool HasMessage(const std::string& text, TUp_MessageKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : messages_)
      if (m.Text == text && m.Kind == kind) return true;
    return false;
  }
  // Waits (real time, bounded) until a message with this text arrived.
  bool WaitForMessage(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& m : messages_)
        if (m.Text == text) return true;
      return false;
    });
  }

 private:
  bool Answer(const std::string& caption, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool answer = default_answer_;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    questions_.push_back({caption, text, answer});
    return answer;
  }

  const std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TMessage> messages_;
  std::vector<TQuestion> questions_;
  std::vector<std::string> splashes_;
  std::deque<bool> answers_;
  bool default_answer_ = false;
  std::function<void()> on_process_events_;
  std::function<void(const TMessage&)> on_message_;
  int process_events_ = 0;
};
