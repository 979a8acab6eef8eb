<?xml version="1.0" encoding="UTF-8"?>
<!-- The administrators of one domain (or, without one, the global ones for a
     global administrator and those of his domains for a domain
     administrator): select rows to delete them, switch one on or off, open
     one to edit. The actions run through domain_admin.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-admins-domain" select="/root/Document/URLPARAMETERS/DOMAIN"/>
  <xsl:variable name="qm-domain-query"><xsl:if test="$qm-admins-domain != ''">&amp;domain=<xsl:value-of select="str:encode-uri($qm-admins-domain, true())"/></xsl:if></xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Administrators$]</xsl:with-param>
      <xsl:with-param name="scripts">domain_admin.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:if test="string($qm-admins-domain) = ''">
      <p id="qm-admins-where">
        <xsl:choose>
          <xsl:when test="/root/Access/IsGlobalAdmin = '1'">[$These are the global administrators, who administer every domain. The administrators of one domain are listed on that domain's page:$]</xsl:when>
          <xsl:otherwise>[$These are the administrators of the domains you administer. The administrators of one domain are listed on that domain's page:$]</xsl:otherwise>
        </xsl:choose>
        <xsl:text> </xsl:text>
        <a id="qm-admins-domains" href="Quillmere.dll?view=domain_list&amp;List=1">[$Domains$]</a></p>
    </xsl:if>
    <p><a id="qm-new-admin" class="qm-button" href="Quillmere.dll?view=admin_edit{$qm-domain-query}">[$New administrator$]</a></p>
    <div id="qm-admin-list" data-qm-list="admin_list{$qm-domain-query}" data-none="[$Select at least one administrator.$]" data-deleted="[$The selected administrators were deleted.$]" data-switched-on="[$The administrator was switched on.$]" data-switched-off="[$The administrator was switched off.$]">
      <xsl:choose>
        <xsl:when test="Administrator">
          <table class="qm-table qm-select" id="qm-rows-table">
            <caption class="qm-visually-hidden">[$Administrators$]</caption>
            <thead>
              <tr>
                <th scope="col"><input type="checkbox" aria-label="[$Select all$]"/></th>
                <th scope="col">[$Administrator$]</th>
                <th scope="col">[$Full name$]</th>
                <th scope="col">[$Enabled$]</th>
              </tr>
            </thead>
            <tbody>
              <xsl:for-each select="Administrator">
                <xsl:variable name="name">
                  <xsl:choose>
                    <xsl:when test="Email != ''"><xsl:value-of select="Email"/></xsl:when>
                    <xsl:otherwise><xsl:value-of select="UserName"/></xsl:otherwise>
                  </xsl:choose>
                </xsl:variable>
                <xsl:variable name="state">
                  <xsl:choose>
                    <xsl:when test="@enabled = '1'">[$Yes$]</xsl:when>
                    <xsl:otherwise>[$No$]</xsl:otherwise>
                  </xsl:choose>
                </xsl:variable>
                <tr data-admin="{@id}">
                  <xsl:choose>
                    <!-- An account with more rights than the caller's: shown,
                         with nothing to open or to do. -->
                    <xsl:when test="@outofreach = '1'">
                      <td></td>
                      <td><xsl:value-of select="$name"/></td>
                      <td><xsl:value-of select="RealName"/></td>
                      <td><xsl:value-of select="$state"/></td>
                    </xsl:when>
                    <xsl:otherwise>
                      <td><input type="checkbox" value="{@id}" aria-label="[$Select$] {$name}"/></td>
                      <td><a href="Quillmere.dll?view=admin_edit&amp;id={@id}{$qm-domain-query}"><xsl:value-of select="$name"/></a></td>
                      <td><xsl:value-of select="RealName"/></td>
                      <td>
                        <button type="button" class="qm-button qm-button-plain" data-qm-enable="{1 - number(@enabled = '1')}" data-admin="{@id}">
                          <xsl:value-of select="$state"/>
                          <span class="qm-visually-hidden"> (<xsl:choose><xsl:when test="@enabled = '1'">[$Switch off$]</xsl:when><xsl:otherwise>[$Switch on$]</xsl:otherwise></xsl:choose> <xsl:value-of select="$name"/>)</span>
                        </button>
                      </td>
                    </xsl:otherwise>
                  </xsl:choose>
                </tr>
              </xsl:for-each>
            </tbody>
          </table>
          <xsl:call-template name="qm-admin-paging"/>
        </xsl:when>
        <xsl:otherwise>
          <p class="qm-empty">[$No administrators to show.$]</p>
        </xsl:otherwise>
      </xsl:choose>
      <div class="qm-actions">
        <button type="button" class="qm-button" data-qm-list-action="Delete">[$Delete$]</button>
      </div>
    </div>
  </xsl:template>

  <xsl:template name="qm-admin-paging">
    <xsl:variable name="current" select="number(/root/Page/Current)"/>
    <xsl:variable name="count" select="number(/root/Page/Count)"/>
    <nav class="qm-paging" aria-label="[$Pages$]">
      <p>[$Items$] <xsl:value-of select="/root/Items/Displayed"/> / <xsl:value-of select="/root/Items/Current"/></p>
      <xsl:if test="$count &gt; 1">
        <ul>
          <xsl:if test="$current &gt; 1">
            <li><a rel="prev" href="Quillmere.dll?view=admin_list&amp;List=1&amp;Page={$current - 1}{$qm-domain-query}">[$Previous page$]</a></li>
          </xsl:if>
          <li><span aria-current="page"><xsl:value-of select="$current"/> / <xsl:value-of select="$count"/></span></li>
          <xsl:if test="$current &lt; $count">
            <li><a rel="next" href="Quillmere.dll?view=admin_list&amp;List=1&amp;Page={$current + 1}{$qm-domain-query}">[$Next page$]</a></li>
          </xsl:if>
        </ul>
      </xsl:if>
    </nav>
  </xsl:template>
</xsl:stylesheet>
