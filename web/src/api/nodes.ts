// Nodes as a whole list: the API pages them (at most 100 at a time), while a
// form that offers every node or a table that names nodes by ID needs them all.
import { api, type ApiClient } from './client';
import type { InventoryNode, NodePage } from './types';

/** The largest page the API returns. */
export const NODE_PAGE = 100;
/** Beyond this many nodes the rest are not loaded (50 requests). */
export const MAX_NODES = 5000;

/**
 * Every node (up to MAX_NODES) that matches `query`, page by page. A node
 * that moves between pages while they are read appears once.
 */
export async function listAllNodes(
  query: Record<string, string> = {},
  client: ApiClient = api,
): Promise<InventoryNode[]> {
  const byId = new Map<string, InventoryNode>();
  for (let offset = 0; offset < MAX_NODES; offset += NODE_PAGE) {
    const page = await client.get<NodePage>('/nodes', { ...query, limit: NODE_PAGE, offset });
    for (const n of page.nodes) byId.set(n.id, n);
    if (page.nodes.length < NODE_PAGE || offset + NODE_PAGE >= page.total) break;
  }
  return [...byId.values()];
}

/** How a node is named on the page: its display name, else its host name, else its ID at the source. */
export function nodeName(n: InventoryNode): string {
  return n.display_name || n.hostname || n.external_id;
}
