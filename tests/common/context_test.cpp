#include "common/context.h"

#include <gtest/gtest.h>

namespace vrx {
namespace {

TEST(ContextTest, BackgroundIsNeverCancelled) {
  const Context background;
  EXPECT_FALSE(background.Cancelled());
  bool ran = false;
  background.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancellingAParentCancelsItsChildrenButNotTheReverse) {
  auto [parent, cancelParent] = Context::WithCancel(Context{});
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);
  auto [sibling, cancelSibling] = Context::WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());

  cancelParent();
  EXPECT_TRUE(parent.Cancelled());
  EXPECT_TRUE(sibling.Cancelled());
}

TEST(ContextTest, CallbacksRunOnceAndAtOnceWhenAlreadyCancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context{});
  int runs = 0;
  ctx.OnCancel([&] { ++runs; });
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vrx
