#pragma once

// Empty base that forbids copying its derived class.
class NoCopyAssign {
public:
    NoCopyAssign(const NoCopyAssign&) = delete;
    NoCopyAssign& operator=(const NoCopyAssign&) = delete;

protected:
    NoCopyAssign() = default;
    ~NoCopyAssign() = default;
};

// Empty base that forbids copying and moving its derived class.
class NoCopyAssignMove : private NoCopyAssign {
public:
    NoCopyAssignMove(NoCopyAssignMove&&) = delete;
    NoCopyAssignMove& operator=(NoCopyAssignMove&&) = delete;

protected:
    NoCopyAssignMove() = default;
    ~NoCopyAssignMove() = default;
};
