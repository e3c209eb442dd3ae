"""asyncio over the ostrel package.

A camera is opened, used and closed on one thread, and its calls block; so
each camera here lives on a thread of its own, and every call is awaited
from the event loop while that thread runs it:

    async with await ostrel.aio.open("OSTRELSIM0000001") as camera:
        picture = await camera.capture()
        async for event in camera.events():
            print(event.name, event.parameters)

Every method of ostrel.Camera is a coroutine method here, with the same
arguments and results (camera.files(), camera.download_file(...), ...).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
from typing import Any, AsyncIterator, Callable, Optional

import ostrel

__all__ = ["Camera", "open"]

# How long one wait for an event blocks the camera's thread: other calls
# (and the end of an events() loop) wait at most this long for it.
_EVENT_WAIT = 0.1


class Camera:
    """A camera on its own thread. Made by `await ostrel.aio.open(key)`."""

    def __init__(self, camera: ostrel.Camera, executor: concurrent.futures.ThreadPoolExecutor) -> None:
        self._camera = camera
        self._executor = executor

    async def _run(self, function: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        if self._camera is None:
            raise ostrel.Error(0x80004002, "ostrel.aio.Camera", "the camera was closed")
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._executor, functools.partial(function, *args, **kwargs))

    def __getattr__(self, name: str) -> Callable[..., Any]:
        method = getattr(ostrel.Camera, name, None)
        if name.startswith("_") or not callable(method):
            raise AttributeError(name)

        async def call(*args: Any, **kwargs: Any) -> Any:
            return await self._run(getattr(self._camera, name), *args, **kwargs)

        call.__name__ = name
        call.__doc__ = method.__doc__
        return call

    @property
    def is_open(self) -> bool:
        return self._camera is not None and self._camera.is_open

    async def capture(self, timeout: float = 30.0) -> "ostrel.ObjectInfo":
        """Takes a picture; the new object's info once the camera reports it."""
        return await self._run(self._camera.capture, timeout)

    async def events(self, timeout: Optional[float] = None,
                     poll_period: float = 0.5) -> AsyncIterator["ostrel.Event"]:
        """The camera's events as they come (as ostrel.Camera.events gives
        them, on the camera's thread one wait of at most 0.1 s at a time);
        with `timeout` (seconds) the iteration ends when none came for that
        long."""
        loop = asyncio.get_running_loop()
        steps = await self._run(self._camera._event_steps, poll_period, _EVENT_WAIT)
        quiet_since = loop.time()
        try:
            while True:
                event = await self._run(next, steps)
                if event is not None:
                    quiet_since = loop.time()
                    yield event
                elif timeout is not None and loop.time() - quiet_since >= timeout:
                    return
        finally:
            if self._camera is not None:
                await self._run(steps.close)

    async def close(self) -> None:
        """Closes the camera on its thread, and ends the thread."""
        camera, self._camera = self._camera, None
        if camera is None:
            return
        loop = asyncio.get_running_loop()
        try:
            await loop.run_in_executor(self._executor, camera.close)
        finally:
            self._executor.shutdown(wait=False)

    async def __aenter__(self) -> "Camera":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def open(key: Optional[str] = None, library_path: Optional[str] = None) -> Camera:  # noqa: A001
    """Opens a camera (as ostrel.open does) on a new thread of its own."""
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="ostrel-camera")
    loop = asyncio.get_running_loop()
    try:
        camera = await loop.run_in_executor(executor, ostrel.open, key, library_path)
    except BaseException:
        executor.shutdown(wait=False)
        raise
    return Camera(camera, executor)
