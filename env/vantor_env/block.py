"""The block that a learner and its games share: one memory file (a memfd,
which goes when the last process that has it ends), its layout, and the
futexes through which each side wakes the other.

The block starts with the step's word, which the learner counts up once a
step: every game sleeps on that one futex, so one call wakes them all.
Each game then has a slot of its own: a turn word, which says whose turn it
is (the learner sleeps on it), the game's status, its last reward and its
episode's flags. The observations and the actions are two arrays behind
the slots, a row of each per game. A side writes only while it holds the
turn, and hands the turn over last: x86's stores reach the other core in
order, and elsewhere the futex calls order them."""

import ctypes
import mmap
import os
import platform

import numpy as np

SLOT_BYTES = 64          # one cache line a game: no two games share a line
ALIGN = 64
SLOTS = 64               # the step's word has the first line to itself
# How many looks at the turn word a wait makes before it sleeps: about
# 50 microseconds' worth; none on a single core, where the other side
# cannot run while this one looks.
SPINS = 100 if len(os.sched_getaffinity(0)) > 1 else 0

# The turn word.
LEARNER, GAME = 0, 1
# The status word.
PLAYING, FAILED = 0, 1

# Offsets in a slot.
TURN, STATUS = 0, 4      # uint32
TERMINATED, TRUNCATED = 8, 9  # uint8
REWARD = 16              # float64

_FUTEX_NUMBERS = {"x86_64": 202, "aarch64": 98, "riscv64": 98, "i686": 240, "i386": 240,
                  "armv7l": 240, "ppc64le": 221, "s390x": 238}
_FUTEX_WAIT, _FUTEX_WAKE = 0, 1
_EVERY_WAITER = 2 ** 31 - 1
_EINTR, _EAGAIN, _ETIMEDOUT = 4, 11, 110


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


_libc = ctypes.CDLL(None, use_errno=True)
_syscall = _libc.syscall
_syscall.restype = ctypes.c_long
_syscall.argtypes = [ctypes.c_long, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint,
                     ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
_SYS_FUTEX = _FUTEX_NUMBERS.get(platform.machine())


if platform.system() != "Linux" or _SYS_FUTEX is None:
    raise ImportError(f"vantor_env needs Linux's futexes, which this {platform.system()} "
                      f"{platform.machine()} lacks")


_timeouts = {}  # the few limits that waits give, made once each


def futex_wait(address, expected, seconds=None):
    """Sleeps while the word at address holds expected, for up to seconds
    (None: no limit); a wake, a signal or another value ends it early."""
    timeout = None
    if seconds is not None:
        timeout = _timeouts.get(seconds)
        if timeout is None:
            whole = int(seconds)
            timeout = ctypes.byref(_Timespec(whole, int((seconds - whole) * 1e9)))
            if len(_timeouts) < 16:
                _timeouts[seconds] = timeout
    if _syscall(_SYS_FUTEX, address, _FUTEX_WAIT, expected, timeout, None, 0) < 0:
        error = ctypes.get_errno()
        if error not in (_EINTR, _EAGAIN, _ETIMEDOUT):
            raise OSError(error, os.strerror(error))


def futex_wake(address, waiters=1):
    _syscall(_SYS_FUTEX, address, _FUTEX_WAKE, waiters, None, None, 0)


def _aligned(size):
    return (size + ALIGN - 1) // ALIGN * ALIGN


class Layout:
    """Where each part of the block is, for n games whose observation and
    action have the given shapes and dtypes."""

    def __init__(self, n, observation, action):
        self.n = n
        self.observation_shape, self.observation_dtype = tuple(observation[0]), np.dtype(observation[1])
        self.action_shape, self.action_dtype = tuple(action[0]), np.dtype(action[1])
        self.observations = _aligned(SLOTS + n * SLOT_BYTES)
        row = int(np.prod(self.observation_shape, dtype=np.int64)) * self.observation_dtype.itemsize
        self.actions = _aligned(self.observations + n * row)
        act_row = int(np.prod(self.action_shape, dtype=np.int64)) * self.action_dtype.itemsize
        self.size = _aligned(self.actions + n * act_row)

    def describe(self):
        """What a game needs to map the block, as JSON takes it."""
        return {"n": self.n, "observation": [list(self.observation_shape), self.observation_dtype.str],
                "action": [list(self.action_shape), self.action_dtype.str]}

    @classmethod
    def described(cls, text):
        return cls(text["n"], text["observation"], text["action"])


class Block:
    """The block mapped into this process: the words of the step and of every
    slot, and the turns, statuses, observations, actions, rewards and flags
    as numpy arrays over it."""

    def __init__(self, fd, layout):
        self.layout = layout
        self.map = mmap.mmap(fd, layout.size)
        self.bytes = np.frombuffer(self.map, dtype=np.uint8)
        self.base = self.bytes.ctypes.data
        self.words = memoryview(self.map).cast("I")
        n = layout.n
        self.turns = np.ndarray((n,), np.uint32, self.map, SLOTS + TURN, (SLOT_BYTES,))
        self.statuses = np.ndarray((n,), np.uint32, self.map, SLOTS + STATUS, (SLOT_BYTES,))
        self.observations = np.ndarray((n, *layout.observation_shape), layout.observation_dtype,
                                       self.map, layout.observations)
        self.actions = np.ndarray((n, *layout.action_shape), layout.action_dtype,
                                  self.map, layout.actions)
        self.rewards = np.ndarray((n,), np.float64, self.map, SLOTS + REWARD, (SLOT_BYTES,))
        self.terminations = np.ndarray((n,), np.bool_, self.map, SLOTS + TERMINATED, (SLOT_BYTES,))
        self.truncations = np.ndarray((n,), np.bool_, self.map, SLOTS + TRUNCATED, (SLOT_BYTES,))

    def _turn(self, game):
        return (SLOTS + game * SLOT_BYTES) // 4

    def status(self, game):
        return self.words[(SLOTS + game * SLOT_BYTES + STATUS) // 4]

    # The learner's side.

    def give(self, game):
        """The game's turn, for a game that is not waiting yet."""
        self.words[(SLOTS + game * SLOT_BYTES + STATUS) // 4] = PLAYING
        self.words[self._turn(game)] = GAME

    def step(self, games):
        """The turn to every game that games (a bool array or a slice)
        selects, and one wake for them all."""
        self.turns[games] = GAME
        self.words[0] = (self.words[0] + 1) & 0xFFFFFFFF
        futex_wake(self.base, _EVERY_WAITER)

    def all_back(self):
        """Whether every game has handed its turn back, after a look of a
        few tens of microseconds (see wait_turn)."""
        turns = self.turns
        for _ in range(SPINS):
            if not np.count_nonzero(turns):  # LEARNER is 0
                return True
            os.sched_yield()
        return False

    def wait_turn(self, game, seconds=None):
        """Waits until the game hands its turn back, for up to seconds; whether
        it has. It looks for a while first, yielding the core to whatever else
        would run there: a sleeper's wake-up on another core costs tens of
        microseconds, more than a step of a small game."""
        words, word = self.words, self._turn(game)
        for _ in range(SPINS):
            if words[word] == LEARNER:
                return True
            os.sched_yield()
        futex_wait(self.base + word * 4, GAME, seconds)
        return words[word] == LEARNER

    # The game's side.

    def hand_back(self, game, status=PLAYING):
        """The turn back to the learner, which may sleep on it."""
        word = self._turn(game)
        self.words[word + STATUS // 4] = status
        self.words[word] = LEARNER
        futex_wake(self.base + word * 4)

    def await_turn(self, game):
        """Waits, as long as it takes, for the learner to give the game its
        turn."""
        words, word = self.words, self._turn(game)
        while True:
            for _ in range(SPINS):
                if words[word] == GAME:
                    return
                os.sched_yield()
            step = words[0]
            if words[word] == GAME:
                return
            futex_wait(self.base, step)

    def close(self):
        self.words.release()
        del self.bytes, self.turns, self.statuses, self.observations, self.actions
        del self.rewards, self.terminations, self.truncations
        try:
            self.map.close()
        except BufferError:
            pass  # arrays over it that the learner keeps: it goes with the last


def new_file(size=0):
    """A memory file for a block, that the games inherit."""
    fd = os.memfd_create("vantor-env", 0)  # no MFD_CLOEXEC: the games get it
    os.ftruncate(fd, size)
    return fd
