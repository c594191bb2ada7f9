// Finds where each container package lives and lists its active versions with
// GitHub's own REST client, asking as the GitHub registry trigger does: the
// organization first, then who the token belongs to. Prints what the client
// read as one JSON line.
//   node read_packages.mjs BASE_URL TOKEN OWNER/NAME...
import { Octokit } from '@octokit/rest';

const [baseUrl, auth, ...packages] = process.argv.slice(2);
const octokit = new Octokit({ baseUrl, auth, request: { retries: 0 } });
const package_type = 'container';
const read = {};
for (const full of packages) {
  const [owner, ...rest] = full.split('/');
  const package_name = rest.join('/');
  const list = { package_type, package_name, per_page: 100, state: 'active' };
  let versions;
  try {
    await octokit.rest.packages.getPackageForOrganization({ package_type, package_name, org: owner });
    versions = await octokit.rest.packages.getAllPackageVersionsForPackageOwnedByOrg({ ...list, org: owner });
  } catch (error) {
    if (error.status !== 404) throw error;
    const me = await octokit.rest.users.getAuthenticated();
    versions = me.data.login.toLowerCase() === owner
      ? await octokit.rest.packages.getAllPackageVersionsForPackageOwnedByAuthenticatedUser(list)
      : await octokit.rest.packages.getAllPackageVersionsForPackageOwnedByUser({ ...list, username: owner });
  }
  read[full] = versions.data.map((v) => [v.name, v.metadata.container.tags, v.created_at]);
}
console.log(JSON.stringify(read));
