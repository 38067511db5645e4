/*
 * Checks what a log record carries and when it is dropped. Macros are called from a method, a
 * template and a namespaced function, and the capture shows the function name, severity and text
 * that arrive. The name cleanup and the path quoting are also tested directly.
 */
#include "orvik/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

struct Widget {
  void method() { LOGI << "from method"; }
  template <typename T>
  static T templated(T v) {
    LOGW << "templated " << v;
    return v;
  }
};

}  // namespace

namespace ns {
int free_function(int x) {
  LOGE << "value=" << x;
  return x;
}
}  // namespace ns

TEST(Log, RecordsCarryQualifiedFunctionNameAndLine) {
  test_support::Log_Capture cap;
  Widget{}.method();
  Widget::templated(3);
  ns::free_function(7);
  auto r = cap.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].function, "Widget::method");
  EXPECT_EQ(r[0].severity, orvik::log::Severity::info);
  EXPECT_GT(r[0].line, 0);
  EXPECT_EQ(r[1].function, "Widget::templated");
  EXPECT_EQ(r[1].message, "templated 3");
  EXPECT_EQ(r[2].function, "ns::free_function");
  EXPECT_EQ(r[2].message, "value=7");
}

TEST(Log, ThresholdAndNoLogger) {
  {
    test_support::Log_Capture cap(orvik::log::Severity::warning);
    LOGI << "dropped";
    LOGW << "kept";
    // The null pointer is typed as text on purpose: sending one to a standard stream is undefined,
    // whereas here it has to come out as "(null)".
    const char* null_text = nullptr;
    LOGE << null_text;
    auto r = cap.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].message, "kept");
    EXPECT_EQ(r[1].message, "(null)");
  }
  // The capture is gone after the block, and without a logger even the highest severity counts as
  // disabled.
  EXPECT_FALSE(orvik::log::enabled(orvik::log::Severity::fatal));
  LOGF << "no logger: dropped without a trace";
}

TEST(Log, FunctionNameTable) {
  // The cleanup drops return type, parameters, template arguments and the anonymous namespace, but
  // keeps the parentheses of operator().
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"int main(int, char**)", "main"},
      {"bool libquarn::Receiver::do_remove(const Gen_Info&)", "libquarn::Receiver::do_remove"},
      {"static void Exclude_Filter::init()", "Exclude_Filter::init"},
      {"std::vector<int> a::b<T>::c(std::map<int, int>) [with T = int]", "a::b::c"},
      {"void {anonymous}::helper()", "helper"},
      {"auto X::operator()(int) const", "X::operator()"},
      {"const char* orvik::f()", "orvik::f"},
  };
  for (auto& c : cases) EXPECT_EQ(orvik::log::function_name(c.pretty), c.name) << c.pretty;
}

TEST(Log, QuotedPath) {
  EXPECT_EQ(orvik::quoted("a/b"), "\"a/b\"");
  // The ampersand is the escape sign, so a quote becomes &" and an ampersand is doubled.
  EXPECT_EQ(orvik::quoted("say \"hi\" & bye"), "\"say &\"hi&\" && bye\"");
}
