#include "platform/thread/thread.h"

#include <memory>

namespace platform::thread {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerFactor = 4;
#else
constexpr size_t kSanitizerFactor = 1;
#endif

constexpr size_t kKiB = 1024;

void* RunBody(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

void NameThisThread(const char* name) {
  char cut[16] = {};
  for (size_t i = 0; i < sizeof cut - 1 && name[i] != '\0'; ++i) cut[i] = name[i];
  pthread_setname_np(pthread_self(), cut);
}

size_t StackBytes(StackRole role) {
  // None of these threads keeps large buffers on its stack; the signal
  // thread only waits. The log-in thread becomes the service's main loop,
  // which starts tunnel sessions (TLS handshakes) on it.
  size_t bytes = 256 * kKiB;
  if (role == StackRole::kSignals) bytes = 128 * kKiB;
  if (role == StackRole::kLogin) bytes = 1024 * kKiB;
  // A connection runs the file action and, for the tunnel, the stack's
  // socket calls: room to spare beyond what they are seen to use.
  if (role == StackRole::kConnection) bytes = 512 * kKiB;
  return bytes * kSanitizerFactor;
}

bool Thread::Start(StackRole role, std::function<void()> body) {
  if (started_) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, StackBytes(role));
  auto* argument = new std::function<void()>(std::move(body));
  const int result = pthread_create(&thread_, &attributes, &RunBody, argument);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete argument;
    return false;
  }
  started_ = true;
  return true;
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

void Thread::Detach() {
  if (!started_) return;
  pthread_detach(thread_);
  started_ = false;
}

}  // namespace platform::thread
