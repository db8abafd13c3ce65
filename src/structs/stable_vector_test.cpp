#include "structs/stable_vector.h"

#include <gtest/gtest.h>

#include <memory>

using callvane::StableVector;

// Elements keep their address while the array grows past many blocks, read
// back in order through indexing and iteration, and are destroyed exactly
// once by pop_back, clear and the destructor.
TEST(StableVector, ElementsNeverMoveAndAreDestroyedOnce) {
    auto alive = std::make_shared<int>(0);
    struct Counted {
        std::shared_ptr<int> alive;
        size_t value = 0;
        Counted() = default;
        ~Counted() {
            if (alive) --*alive;
        }
    };
    {
        StableVector<Counted> v;
        std::vector<Counted*> addresses;
        for (size_t i = 0; i < 5000; ++i) {
            Counted& c = v.emplace_back();
            c.alive = alive;
            c.value = i;
            ++*alive;
            addresses.push_back(&c);
        }
        ASSERT_EQ(v.size(), 5000u);
        for (size_t i = 0; i < v.size(); ++i) {
            ASSERT_EQ(&v[i], addresses[i]);
            ASSERT_EQ(v[i].value, i);
            ASSERT_EQ(v.index_of(addresses[i]), i);
        }
        size_t expected = 0;
        for (const Counted& c : v) ASSERT_EQ(c.value, expected++);
        EXPECT_EQ(expected, 5000u);
        Counted outside;
        EXPECT_EQ(v.index_of(&outside), v.size());

        v.pop_back();
        EXPECT_EQ(*alive, 4999);
        EXPECT_EQ(v.index_of(addresses[4999]), v.size());  // gone: not an element any more
        v.clear();
        EXPECT_EQ(*alive, 0);
        EXPECT_TRUE(v.empty());
        v.emplace_back().alive = alive;
        ++*alive;
        EXPECT_EQ(&v[0], addresses[0]);  // blocks are kept for reuse
    }
    EXPECT_EQ(*alive, 0);
}
