// A ref that always holds the value of the last render, for callbacks and
// timers that must see it without being recreated. It is set after the render
// is committed (before any effect runs), never during the render itself.
import { useLayoutEffect, useRef, type RefObject } from 'react'

export function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value)
  useLayoutEffect(() => {
    ref.current = value
  })
  return ref
}
