// Long lists (a page of history rows, every release note) draw only the items
// near the visible part of their scroller: laying out hundreds of long texts at
// once costs more than a frame. Items are measured once drawn, so they may
// grow (an expanded report) and the space of the others stays reserved.
import { useLayoutEffect, useRef, useState } from 'react'
import {
  elementScroll,
  observeElementOffset,
  observeElementRect,
  observeWindowOffset,
  observeWindowRect,
  useVirtualizer,
  windowScroll,
  type VirtualItem,
  type VirtualizerOptions,
} from '@tanstack/react-virtual'

// The window and an element scroll alike for the virtualizer; its React hook
// only names elements.
type Options = VirtualizerOptions<Element, Element>

export interface NearItemsOptions {
  count: number
  key: (index: number) => string | number
  /** A typical drawn height in pixels, for the items not drawn yet. */
  estimate: number
  /** Items drawn beyond the visible part on each side, so Tab and the wheel meet drawn items. */
  overscan: number
  /** The space between two items (their margins), in pixels. */
  gap?: number
  /** The scrolling ancestor of the list; the window when none is given. */
  scroller?: (list: HTMLElement) => HTMLElement | null
}

export interface NearItems<L extends HTMLElement> {
  /** The element holding the items. */
  list: React.RefObject<L | null>
  items: VirtualItem[]
  /** The room of the items not drawn before and after the drawn ones. */
  before: number
  after: number
  /** The ref of each drawn item (with its `data-index`), which measures it. */
  measure: (el: Element | null) => void
}

export function useNearItems<L extends HTMLElement>({
  count,
  key,
  estimate,
  overscan,
  gap = 0,
  scroller,
}: NearItemsOptions): NearItems<L> {
  const list = useRef<L>(null)
  // Where the list starts in its scroller; what sits above it may move it.
  const [start, setStart] = useState(0)
  // eslint-disable-next-line react-hooks/exhaustive-deps -- after every render: anything above may have moved
  useLayoutEffect(() => {
    const el = list.current
    if (!el) return
    const top = el.getBoundingClientRect().top
    const box = scroller?.(el)
    const at = Math.round(box ? top - box.getBoundingClientRect().top + box.scrollTop : top + window.scrollY)
    if (at !== start) setStart(at)
  })
  const inWindow = scroller === undefined
  // eslint-disable-next-line react-hooks/incompatible-library -- its results are read in this render only
  const virtual = useVirtualizer<Element, Element>({
    count,
    estimateSize: () => estimate,
    overscan,
    gap,
    scrollMargin: start,
    getItemKey: key,
    getScrollElement: () => (inWindow ? (window as unknown as Element) : list.current ? scroller(list.current) : null),
    observeElementRect: (inWindow ? observeWindowRect : observeElementRect) as Options['observeElementRect'],
    observeElementOffset: (inWindow ? observeWindowOffset : observeElementOffset) as Options['observeElementOffset'],
    scrollToFn: (inWindow ? windowScroll : elementScroll) as Options['scrollToFn'],
    initialOffset: () => (inWindow ? window.scrollY : 0),
  })
  const items = virtual.getVirtualItems()
  const last = items[items.length - 1]
  return {
    list,
    items,
    before: items.length > 0 ? items[0].start - start : 0,
    after: last ? virtual.getTotalSize() - (last.end - start) : 0,
    measure: virtual.measureElement,
  }
}
