import { describe, expect, it } from 'vitest';
import { ApiClient } from '../src/api/client';
import { listAllNodes, MAX_NODES, NODE_PAGE } from '../src/api/nodes';

/** A nodes endpoint over `total` nodes that records the query of each request. */
function nodesServer(total: number) {
  const queries: URLSearchParams[] = [];
  const fetch = ((url: RequestInfo | URL) => {
    const q = new URL(url instanceof Request ? url.url : url.toString(), 'http://x').searchParams;
    queries.push(q);
    const offset = Number(q.get('offset'));
    const count = Math.max(0, Math.min(Number(q.get('limit')), total - offset));
    const nodes = Array.from({ length: count }, (_, i) => ({ id: `n${offset + i}` }));
    return Promise.resolve(new Response(JSON.stringify({ nodes, total, limit: Number(q.get('limit')), offset })));
  }) as typeof globalThis.fetch;
  return { client: new ApiClient({ fetch }), queries };
}

describe('listAllNodes', () => {
  it.each([
    { total: 0, requests: 1, nodes: 0 },
    { total: NODE_PAGE, requests: 1, nodes: NODE_PAGE },
    { total: 2 * NODE_PAGE + 50, requests: 3, nodes: 2 * NODE_PAGE + 50 },
    { total: MAX_NODES + 1000, requests: MAX_NODES / NODE_PAGE, nodes: MAX_NODES },
  ])('reads $total nodes in $requests requests, keeping $nodes', async ({ total, requests, nodes }) => {
    const server = nodesServer(total);
    const all = await listAllNodes({ source_id: 's1' }, server.client);
    expect(all).toHaveLength(nodes);
    expect(new Set(all.map((n) => n.id)).size).toBe(nodes);
    expect(server.queries).toHaveLength(requests);
    expect(server.queries.map((q) => q.get('offset'))).toEqual(
      Array.from({ length: requests }, (_, i) => String(i * NODE_PAGE)),
    );
    expect(server.queries.every((q) => q.get('limit') === String(NODE_PAGE) && q.get('source_id') === 's1')).toBe(true);
  });
});
