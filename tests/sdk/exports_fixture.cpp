// A library for the test of the export checks themselves: it registers a
// thread-local destructor (so __cxa_thread_atexit is among its undefined
// symbols) and needs ten thousand symbols from elsewhere, named to be
// listed after that one. A check that pipes nm's list into a reader that
// stops at the first match leaves nm most of its list still to write.
#include <string>

#define QX_TEN(m, p) m(p##0) m(p##1) m(p##2) m(p##3) m(p##4) m(p##5) m(p##6) m(p##7) m(p##8) m(p##9)
#define QX_HUNDRED(m, p) \
  QX_TEN(m, p##0) QX_TEN(m, p##1) QX_TEN(m, p##2) QX_TEN(m, p##3) QX_TEN(m, p##4) \
  QX_TEN(m, p##5) QX_TEN(m, p##6) QX_TEN(m, p##7) QX_TEN(m, p##8) QX_TEN(m, p##9)
#define QX_THOUSAND(m, p) \
  QX_HUNDRED(m, p##0) QX_HUNDRED(m, p##1) QX_HUNDRED(m, p##2) QX_HUNDRED(m, p##3) QX_HUNDRED(m, p##4) \
  QX_HUNDRED(m, p##5) QX_HUNDRED(m, p##6) QX_HUNDRED(m, p##7) QX_HUNDRED(m, p##8) QX_HUNDRED(m, p##9)
#define QX_TEN_THOUSAND(m, p) \
  QX_THOUSAND(m, p##0) QX_THOUSAND(m, p##1) QX_THOUSAND(m, p##2) QX_THOUSAND(m, p##3) QX_THOUSAND(m, p##4) \
  QX_THOUSAND(m, p##5) QX_THOUSAND(m, p##6) QX_THOUSAND(m, p##7) QX_THOUSAND(m, p##8) QX_THOUSAND(m, p##9)

#define QX_DECLARE(name) extern "C" void name();
#define QX_ADDRESS(name) &name,

QX_TEN_THOUSAND(QX_DECLARE, zneeded)

extern "C" __attribute__((visibility("default"))) void (*const qx_fixture_needs[])() = {
    QX_TEN_THOUSAND(QX_ADDRESS, zneeded)};

extern "C" __attribute__((visibility("default"))) size_t qx_fixture_thread_text() {
  thread_local std::string text(100, 'x');  // destroyed at thread exit
  return text.size();
}
