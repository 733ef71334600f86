// The segment pool hands the memory of written segments on to later ones.
#include <gtest/gtest.h>

#include "SegmentPool.h"

namespace {

TEST(SegmentPoolTest, BufferOfAFreedSegmentServesTheNextOfItsSize) {
  dle::SegmentPool pool;
  ASSERT_TRUE(pool.resize(3));
  dle::Segment* first = pool.createAndGetSegmentFromPool(0);
  first->setRange(0, 4096, 0);
  ASSERT_TRUE(pool.provideBuffer(first));
  const char* memory = first->buffer();
  ASSERT_TRUE(pool.freeSegmentInPool(0));

  // A shorter last segment gets memory of its own; the next full one the kept buffer.
  dle::Segment* last = pool.createAndGetSegmentFromPool(2);
  last->setRange(8192, 100, 2);
  ASSERT_TRUE(pool.provideBuffer(last));
  EXPECT_NE(last->buffer(), memory);
  EXPECT_EQ(last->bufferSize(), 100u);
  dle::Segment* second = pool.createAndGetSegmentFromPool(1);
  second->setRange(4096, 4096, 1);
  ASSERT_TRUE(pool.provideBuffer(second));
  EXPECT_EQ(second->buffer(), memory);
  EXPECT_EQ(second->bufferSize(), 4096u);
}

}  // namespace
