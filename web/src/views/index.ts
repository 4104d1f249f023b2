// Every view is its own chunk, loaded when its route is first opened.
import type { View } from './props';

export type { View, ViewProps } from './props';

export const views: Record<string, () => Promise<{ default: View }>> = {
  dashboard: () => import('./dashboard'),
  sources: () => import('./sources'),
  // Older links name the sources view after the kind of source.
  'network-sources': () => import('./sources'),
  'ddns-sources': () => import('./sources'),
  nodes: () => import('./nodes'),
  providers: () => import('./providers'),
  zones: () => import('./zones'),
  ddns: () => import('./ddns'),
  publications: () => import('./publications'),
  preview: () => import('./preview'),
  audit: () => import('./audit'),
  settings: () => import('./settings'),
  setup: () => import('./setup'),
};
